#include "app_lib/companion_core/desktop_app_tree_settle.hpp"


#include "base/log.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "app_lib/windows_ui_tree.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_app_tree_settle {

namespace pd = platform::desktop;
namespace ready = desktop_browser_ready_windows;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
#include <map>

std::string url_without_query(std::string_view text) { return std::string(text.substr(0, text.find_first_of("?#"))); }

Json page_json(const ready::PageReadiness& verdict) {
  std::map<std::string, Json> page;
  auto put_url = [&](const std::optional<std::string>& url) {
    if (url) page["url"] = url_without_query(*url);
  };
  if (const auto* r = std::get_if<ready::Ready>(&verdict)) {
    page["state"] = "ready";
    page["window_id"] = r->window_id;
    put_url(r->address);
  } else if (const auto* n = std::get_if<ready::NotAPage>(&verdict)) {
    page["state"] = "not_a_page";
    if (!n->title.empty()) page["title"] = std::string(base::text::first_chars(n->title, 200));
    page["window_id"] = n->window_id;
    put_url(n->address);
  } else if (const auto* o = std::get_if<ready::OffSite>(&verdict)) {
    page["state"] = "off_site";
    page["window_id"] = o->window_id;
    page["url"] = url_without_query(o->address);
  } else {
    const auto& w = std::get<ready::NotReady>(verdict);
    page["state"] = "not_ready";
    if (w.window_id) page["window_id"] = *w.window_id;
    put_url(w.address);
  }
  Json out;
  for (auto& [k, v] : page) out[k] = std::move(v);
  return out;
}

std::expected<std::size_t, std::string> count_tree_elements(pd::Desktop& desktop, const std::string& window_id) {
  auto window = windows_desktop_control::find_window_by_id(desktop, window_id);
  if (!window) return std::unexpected(window.error());
  auto read = windows_ui_tree::read_tree(desktop, window->hwnd, {400, 250, 12}, {}, true);
  if (!read) return std::unexpected(read.error());
  return read->nodes.size();
}

bool wait_for_tree(pd::Desktop& desktop, const std::string& window_id, std::chrono::steady_clock::time_point start) {
  std::optional<std::size_t> last;
  auto stable_since = desktop.now();
  while (true) {
    const auto t = desktop.now();
    if (auto count = count_tree_elements(desktop, window_id)) {
      if (!last || *count != *last) {
        last = *count;
        stable_since = t;
      } else if (*count > 0 && (t - stable_since >= 1s || (*count >= 8 && t - stable_since >= 300ms))) {
        return true;
      }
    }
    if (desktop.now() + 150ms >= start + 3s) return false;
    desktop.sleep_for(150ms);
  }
}

std::expected<std::optional<BrowserKind>, std::string> window_browser_kind(pd::Desktop& desktop, const std::string& window_id) {
  auto window = windows_desktop_control::find_window_by_id(desktop, window_id);
  if (!window) return std::unexpected(window.error());
  auto image = desktop.process_image_path(window->pid);
  if (!image) return std::unexpected(image.error());
  if (!ready::is_browser_program(*image)) return std::optional<BrowserKind>();
  return std::optional<BrowserKind>(BrowserKind{window->app_name, windows_desktop_windows::is_not_firefox(*image)});
}

Json settle_app_tree(pd::Desktop& desktop, const windows_desktop_windows::AppServices& services, const std::string& app_name,
                     const std::string& app_id, const std::set<std::string>& known_window_ids, bool newly_launched,
                     bool page_steps) {
  std::map<std::string, Json> answer{{"status", "ok"}, {"app_name", app_name}};
  auto sorted = [&] {
    Json out;
    for (auto& [k, v] : answer) out[k] = v;
    return out;
  };
  const Json outcome = desktop_app_windows::wait_for_app_window(desktop, services, app_id, known_window_ids);
  for (const auto& [key, value] : outcome.items()) answer[key] = value;
  const bool has_window = answer.contains("window_id") && answer["window_id"].is_string();
  if (has_window && newly_launched && page_steps) {
    const auto start = desktop.now();
    const bool settled = wait_for_tree(desktop, answer["window_id"].get<std::string>(), start);
    base::log::info("app_lib::companion_core::desktop_app_tree_settle", "app_open_tree_settle settled={} ms={}", settled,
                    std::chrono::duration_cast<std::chrono::milliseconds>(desktop.now() - start).count());
  }
  if (!page_steps || !has_window) return sorted();
  const std::string window_id = answer["window_id"].get<std::string>();
  if (!newly_launched && !known_window_ids.empty() && known_window_ids.contains(window_id)) return sorted();
  auto kind = window_browser_kind(desktop, window_id);
  if (!kind || !*kind) return sorted();
  ready::PageExpectation expectation;
  expectation.timeout = newly_launched ? 8s : 4s;
  expectation.not_firefox = (*kind)->not_firefox;
  expectation.no_windows_before = newly_launched;
  auto probe = ready::open_probe(desktop, (*kind)->app_name);
  const auto start = desktop.now();
  const auto verdict = ready::wait_until_ready(desktop, std::move(probe), start, expectation);
  if (const auto* r = std::get_if<ready::Ready>(&verdict)) answer["window_id"] = r->window_id;
  answer["page"] = page_json(verdict);
  return sorted();
}

}  // namespace app_lib::companion_core::desktop_app_tree_settle
