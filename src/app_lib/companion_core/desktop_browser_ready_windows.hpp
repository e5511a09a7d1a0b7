#pragma once
// Whether a browser's front window is ready after an address or the browser itself was opened:
// the right window, showing an address of the requested site, no longer changing; or a verdict
// that waiting is pointless (a start page or no ordinary window, another site). Judged from the
// outside: the window list and the window's accessibility tree (its documents' addresses).
//
// Threads: blocking (the blocking pool); a wait polls on the desktop's clock every 150 ms.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "platform/desktop/accessibility_tree.hpp"

namespace app_lib::companion_core::desktop_browser_ready_windows {

struct Address {
  std::string text;
  friend bool operator==(const Address&, const Address&) = default;
};
struct NoAddress {
  friend bool operator==(const NoAddress&, const NoAddress&) = default;
};
struct UnknownAddress {
  friend bool operator==(const UnknownAddress&, const UnknownAddress&) = default;
};
using ObservedAddress = std::variant<Address, NoAddress, UnknownAddress>;

struct BrowserObservation {
  std::string title;
  std::optional<std::string> window_id;
  ObservedAddress address = UnknownAddress{};
  bool input_idle = false;
  bool usable = false;
  friend bool operator==(const BrowserObservation&, const BrowserObservation&) = default;
};

struct BrowserBaseline {
  std::string browser_name;
  std::optional<BrowserObservation> observation;
  std::set<std::string> existing_window_ids;
  bool not_firefox = true;
  bool no_windows_before = true;
};

struct PageExpectation {
  std::optional<std::string> requested_address;
  std::optional<std::string> baseline_window_id;
  std::optional<std::string> baseline_address;
  std::set<std::string> existing_window_ids;
  std::chrono::milliseconds timeout{4000};
  bool not_firefox = true;
  bool no_windows_before = false;
};

struct Ready {
  std::string window_id;
  std::optional<std::string> address;
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct NotAPage {
  std::string title;
  std::string window_id;
  std::optional<std::string> address;
  friend bool operator==(const NotAPage&, const NotAPage&) = default;
};
struct OffSite {
  std::string window_id;
  std::string address;
  friend bool operator==(const OffSite&, const OffSite&) = default;
};
struct NotReady {
  std::optional<std::string> window_id;
  std::optional<std::string> address;
  friend bool operator==(const NotReady&, const NotReady&) = default;
};
using PageReadiness = std::variant<Ready, NotAPage, OffSite, NotReady>;

// The browser being watched: its windows' application name and, when the accessibility service
// is there, a reader of the windows' trees (none: addresses read as unknown).
struct Probe {
  std::string browser_name;
  std::unique_ptr<platform::desktop::AccessibilityReader> reader;
};
Probe open_probe(platform::desktop::Desktop& desktop, std::string browser_name);
BrowserObservation read_browser_state(platform::desktop::Desktop& desktop, Probe& probe);
BrowserObservation read_state_with_retry(platform::desktop::Desktop& desktop, Probe probe, bool retry);
// Before the opening: the browser's windows and what its front window shows. `browser_name` is
// the application name its windows carry; `not_firefox` from its executable.
BrowserBaseline take_baseline(platform::desktop::Desktop& desktop, const std::string& browser_name, bool not_firefox);
PageReadiness wait_until_ready(platform::desktop::Desktop& desktop, Probe probe, std::chrono::steady_clock::time_point start,
                               const PageExpectation& expectation);
// A verdict other than NotReady, or none to keep waiting.
std::optional<PageReadiness> judge_page(const BrowserObservation& observation, std::chrono::milliseconds unchanged_for,
                                        const PageExpectation& expectation);

// The executable is a web browser's: its file stem (ASCII case ignored) is arc, brave, opera,
// chrome, msedge, firefox or vivaldi, or one of their names on this system (chromium,
// firefox-esr, vivaldi-bin).
bool is_browser_program(std::string_view image_path);

bool is_start_page(std::string_view address);
bool is_web_address(std::string_view address);
// One registrable domain (the public suffix list), or the same host for localhost and IP
// addresses (ports ignored).
bool same_site(std::string_view a, std::string_view b);

}  // namespace app_lib::companion_core::desktop_browser_ready_windows
