#include "app_lib/companion_core/desktop_browser_ready_windows.hpp"
#include "base/log.hpp"
#include "platform/lazy_library.hpp"

#include <arpa/inet.h>
#include <libpsl.h>

#include <algorithm>
#include <array>

#include "app_lib/desktop_app_links/link_policy.hpp"
#include "app_lib/windows_browser_tabs/tab_strip.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "app_lib/windows_desktop_windows.hpp"
#include "app_lib/windows_ui_tree.hpp"

namespace app_lib::companion_core::desktop_browser_ready_windows {

namespace pd = platform::desktop;
using namespace std::chrono_literals;

namespace {

constexpr auto kPause = 150ms;
constexpr auto kSettled = 300ms;
constexpr auto kOffSiteSettled = 1s;
constexpr auto kSearchBudget = 300ms;
constexpr int kDepth = 12;
constexpr std::size_t kChildren = 512;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> scheme_of(std::string_view address) {
  const auto colon = address.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return lower(address.substr(0, colon));
}

bool is_ip(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

const psl_ctx_t* suffix_list() {
  static const psl_ctx_t* list = []() -> const psl_ctx_t* {
    // Without the library every host is its own site.
    if (auto loaded = platform::require_lazy_library("libpsl.so.5"); !loaded) {
      base::log::warn("app_lib::companion_core::desktop_browser_ready", "{}", loaded.error());
      return nullptr;
    }
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return list;
}

std::string registrable(const std::string& host) {
  const psl_ctx_t* list = suffix_list();
  if (list == nullptr) return host;
  const char* domain = psl_registrable_domain(list, host.c_str());
  return domain != nullptr ? std::string(domain) : host;
}

// Documents' values below an element, stopping at the first non-empty one or the deadline.
bool walk_documents(pd::Desktop& desktop, pd::AccessibilityReader& reader, std::uint64_t element, int depth,
                    std::chrono::steady_clock::time_point deadline, std::vector<std::string>& values) {
  if (depth > kDepth) return false;
  auto kids = reader.children_outline(element);
  if (!kids) return false;
  std::size_t seen = 0;
  for (auto& child : *kids) {
    if (desktop.now() >= deadline) return true;
    if (++seen > kChildren) return false;
    if (!child) continue;
    if (child->properties.control_type == 50030) {
      values.push_back(windows_browser_tabs::tree_value(child->properties).value_or(""));
      if (!values.back().empty()) return true;
      continue;
    }
    if (walk_documents(desktop, reader, child->ref, depth + 1, deadline, values)) return true;
  }
  return false;
}

using Key = std::tuple<std::optional<std::string>, bool, ObservedAddress>;
Key key_of(const BrowserObservation& o) { return {o.window_id, o.usable, o.address}; }

}  // namespace

bool is_browser_program(std::string_view image_path) {
  const std::string stem = lower(windows_desktop_windows::file_stem(image_path));
  static constexpr std::array<std::string_view, 10> kBrowsers = {
      "arc", "brave", "opera", "chrome", "msedge", "firefox", "vivaldi", "chromium", "firefox-esr", "vivaldi-bin"};
  return std::find(kBrowsers.begin(), kBrowsers.end(), stem) != kBrowsers.end();
}

bool is_start_page(std::string_view address) {
  auto scheme = scheme_of(address);
  if (!scheme) return false;
  if (*scheme == "http" || *scheme == "https" || *scheme == "data" || *scheme == "file") return false;
  std::string_view rest = address.substr(address.find(':') + 1);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::string path = lower(rest);
  static constexpr std::array<std::string_view, 9> kWords = {"profile-picker", "welcome", "intro", "first-run", "firstrun",
                                                             "signin", "sign-in", "onboarding", "privatebrowsing"};
  return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view w) { return path.find(w) != std::string::npos; });
}

bool is_web_address(std::string_view address) {
  auto scheme = scheme_of(address);
  return scheme && (*scheme == "http" || *scheme == "https");
}

bool same_site(std::string_view a, std::string_view b) {
  auto ha = desktop_app_links::normalized_url_host(a);
  auto hb = desktop_app_links::normalized_url_host(b);
  if (!ha || !hb || ha->empty() || hb->empty()) return false;
  const bool plain = *ha != "localhost" && *hb != "localhost" && !is_ip(*ha) && !is_ip(*hb);
  if (plain) return registrable(*ha) == registrable(*hb);
  return *ha == *hb;
}

Probe open_probe(pd::Desktop& desktop, std::string browser_name) {
  Probe probe{std::move(browser_name), nullptr};
  auto reader = windows_ui_tree::create_automation(desktop, 500);
  if (reader) probe.reader = std::move(*reader);
  return probe;
}

BrowserObservation read_browser_state(pd::Desktop& desktop, Probe& probe) {
  const auto deadline = desktop.now() + kSearchBudget;
  BrowserObservation o;
  auto windows = windows_desktop_windows::list_windows(desktop);
  if (!windows) return o;
  const windows_desktop_windows::ListedWindow* chosen = nullptr;
  for (const auto& w : *windows) {
    if (w.app_name == probe.browser_name && w.is_foreground) {
      chosen = &w;
      break;
    }
  }
  if (chosen == nullptr) {
    for (const auto& w : *windows) {
      if (w.app_name == probe.browser_name && !w.is_minimized) {
        chosen = &w;
        break;
      }
    }
  }
  if (chosen == nullptr) return o;
  o.title = chosen->title;
  o.window_id = windows_desktop_control::window_id_text(*chosen);
  // No input queue to ask on this desktop: the process counts as idle.
  o.input_idle = true;
  auto facts = desktop.window_facts(chosen->hwnd);
  o.usable = facts && facts->visible && !facts->owned && !facts->owner && !facts->tool_window;
  if (!probe.reader) return o;
  auto root = probe.reader->window_element(chosen->hwnd);
  if (!root) return o;
  std::vector<std::string> values;
  walk_documents(desktop, *probe.reader, root->ref, 0, deadline, values);
  auto found = std::find_if(values.begin(), values.end(), [](const std::string& v) { return !v.empty(); });
  if (found != values.end()) {
    o.address = Address{*found};
  } else if (!values.empty()) {
    o.address = NoAddress{};
  }
  return o;
}

BrowserObservation read_state_with_retry(pd::Desktop& desktop, Probe probe, bool retry) {
  BrowserObservation o = read_browser_state(desktop, probe);
  if (retry && !std::holds_alternative<Address>(o.address)) {
    desktop.sleep_for(kPause);
    o = read_browser_state(desktop, probe);
  }
  return o;
}

BrowserBaseline take_baseline(pd::Desktop& desktop, const std::string& browser_name, bool not_firefox) {
  BrowserBaseline b;
  b.browser_name = browser_name;
  b.not_firefox = not_firefox;
  if (auto windows = windows_desktop_windows::list_windows(desktop)) {
    for (const auto& w : *windows) {
      if (w.app_name == browser_name) b.existing_window_ids.insert(windows_desktop_control::window_id_text(w));
    }
  }
  b.no_windows_before = b.existing_window_ids.empty();
  if (!b.no_windows_before) b.observation = read_state_with_retry(desktop, open_probe(desktop, browser_name), not_firefox);
  return b;
}

std::optional<PageReadiness> judge_page(const BrowserObservation& o, std::chrono::milliseconds unchanged_for,
                                        const PageExpectation& e) {
  if (!o.window_id) return std::nullopt;
  const bool young = unchanged_for < kSettled;
  const auto* address = std::get_if<Address>(&o.address);
  std::optional<std::string> address_text;
  if (address) address_text = address->text;
  if (!o.usable || (address && is_start_page(address->text))) {
    if (young) return std::nullopt;
    return NotAPage{o.title, *o.window_id, address_text};
  }
  if (!address) {
    if (e.requested_address) return std::nullopt;
    if (o.input_idle && !e.not_firefox && !young) return Ready{*o.window_id, std::nullopt};
    return std::nullopt;
  }
  const std::string& a = address->text;
  if (!e.requested_address) {
    if (o.input_idle && !young) return Ready{*o.window_id, a};
    return std::nullopt;
  }
  const std::string& r = *e.requested_address;
  const bool is_new = !e.existing_window_ids.contains(*o.window_id);
  const bool navigated = !is_new && e.baseline_window_id == o.window_id && e.baseline_address && *e.baseline_address != a;
  const bool on_site = same_site(a, r);
  const bool candidate = (is_new || navigated) && on_site;
  if (o.input_idle && candidate && !(young && (is_new || e.no_windows_before))) return Ready{*o.window_id, a};
  if (!is_web_address(a) || (!is_new && !navigated) || on_site) return std::nullopt;
  if (unchanged_for >= kOffSiteSettled) return OffSite{*o.window_id, a};
  return std::nullopt;
}

PageReadiness wait_until_ready(pd::Desktop& desktop, Probe probe, std::chrono::steady_clock::time_point start,
                               const PageExpectation& expectation) {
  std::optional<Key> previous;
  auto unchanged_since = desktop.now();
  while (true) {
    BrowserObservation o = read_browser_state(desktop, probe);
    const auto now = desktop.now();
    const auto elapsed = now - start;
    Key key = key_of(o);
    if (!previous || *previous != key) {
      unchanged_since = now;
      previous = std::move(key);
    }
    const auto unchanged = std::chrono::duration_cast<std::chrono::milliseconds>(now - unchanged_since);
    if (auto verdict = judge_page(o, unchanged, expectation)) return *verdict;
    if (elapsed >= expectation.timeout) {
      std::optional<std::string> address;
      if (const auto* a = std::get_if<Address>(&o.address)) address = a->text;
      return NotReady{o.window_id, address};
    }
    desktop.sleep_for(kPause);
  }
}

}  // namespace app_lib::companion_core::desktop_browser_ready_windows
