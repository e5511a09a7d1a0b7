#pragma once
// Windows, webviews and displays of the headless shell, as plain records.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/text.hpp"

namespace shell {

struct Position {
  double x = 0;
  double y = 0;
  bool operator==(const Position&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

// One display of the simulated display list (physical pixels, top-left origin).
struct Display {
  std::uint32_t id = 0;
  std::string name;
  Rect bounds;
  Rect work_area;
  double scale_factor = 1.0;
  bool primary = false;
  bool operator==(const Display&) const = default;
};

// What a webview loads: a page of the program's embedded assets (a path such as
// "index-desktop.html") or an outside address.
struct WebviewUrl {
  enum class Kind { App, External };
  Kind kind = Kind::App;
  std::string value;

  static WebviewUrl app(std::string path) { return {Kind::App, std::move(path)}; }
  static WebviewUrl external(std::string url) { return {Kind::External, std::move(url)}; }
  bool operator==(const WebviewUrl&) const = default;
};

// A page global: the start-up script sets `window[name]` to the JSON value before any page
// script runs.
struct PageGlobal {
  std::string name;
  nlohmann::ordered_json value;
};

struct WindowOptions {
  std::string label;
  WebviewUrl url = WebviewUrl::app("index.html");
  std::string title;
  std::optional<Position> position;  // none: centred on the primary display
  Size size{800, 600};
  bool visible = true;
  bool focused = true;
  bool always_on_top = false;
  bool decorations = true;
  bool transparent = false;
  bool resizable = true;
  bool skip_taskbar = false;
  bool ignore_cursor_events = false;  // click-through
  std::vector<PageGlobal> page_globals;
  std::vector<std::string> initialization_scripts;
};

// An event as the page received it: the name and the payload's JSON text as sent.
struct PageEvent {
  std::string name;
  std::string payload;
  nlohmann::json json() const { return base::json::parse_outside_or_discarded(payload); }
};

// A DOM event dispatched on the page's window object, with its `detail` as JSON text.
struct DomEvent {
  std::string name;
  std::string detail;
};

struct WindowRecord {
  std::string label;
  WebviewUrl url;
  bool own_page = true;  // the page is the program's own (embedded assets or development address)
  std::string title;
  Position position;
  Size size;
  bool visible = true;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool always_on_top = false;
  bool decorations = true;
  bool transparent = false;
  bool resizable = true;
  bool skip_taskbar = false;
  bool ignore_cursor_events = false;
  bool shadow = true;  // the window casts the system's drop shadow
  std::vector<PageGlobal> page_globals;
  std::vector<std::string> initialization_scripts;
  std::vector<std::string> evaluated_scripts;  // every script evaluated in the page, in order
  std::vector<PageEvent> events;          // every event delivered to this page, in order
  std::vector<DomEvent> dom_events;       // every DOM event dispatched on this page, in order
  std::vector<std::string> page_listens;  // event names the page listens to
  std::uint64_t reloads = 0;              // times the page was loaded again
};

// What failed behind a window's page, in the stand-in's own codes. kind: 0 the browser process
// exited, 1 the renderer exited, 2 the renderer stopped answering; reason: 0 unexpected, 1
// unresponsive, 2 terminated, 3 crashed; exit code: the process's. A value nobody could read is
// none (a kind of none, or another number, is a failure of unknown kind).
struct PageFailure {
  std::optional<std::int64_t> kind;
  std::optional<std::int64_t> reason;
  std::optional<std::int64_t> exit_code;
  bool operator==(const PageFailure&) const = default;
};

// The script a webview runs before its page: the page globals, then the start-up scripts.
std::string startup_script(const WindowRecord& window);

// Labels and event names: ASCII letters, digits, '-', '/', ':' and '_', not empty.
bool valid_label(std::string_view label);
bool valid_event_name(std::string_view name);

}  // namespace shell
