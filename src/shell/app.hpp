#pragma once
// The application shell: a headless, deterministic stand-in for the desktop shell that hosts the
// program's windows and webviews. It keeps managed state by type, windows and displays as
// records, delivers events (and records what every page received), carries the command bridge
// between pages and the program with the access table of the context, and runs the main-thread
// event loop.
//
// `App` is a handle: copies share one application, so threads and callbacks keep a copy.
// Listeners, hooks and callbacks run on the thread that caused them, outside the shell's lock;
// the callbacks the application stores are released when its loop ends (one that holds a copy
// of the App keeps it alive until then). A page's command call is dispatched on the thread
// that calls `invoke`: the desktop calls from the main thread, so tests of main-thread
// behaviour call it from a `run_on_main` job. `update_window` and `update_tray` run their
// change under the lock and must not call back into the App.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/text.hpp"

#include "shell/context.hpp"
#include "shell/dialog.hpp"
#include "shell/opener.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace shell {

class App;
struct Invoke;
struct PluginCall;

// The arguments of a command call: a JSON value (normally an object) or raw bytes.
using InvokeBody = std::variant<nlohmann::json, std::vector<std::uint8_t>>;
// A command's answer: its JSON value, or its error text (sent to the page as a JSON string).
using InvokeResult = std::expected<nlohmann::ordered_json, std::string>;
using AnswerCallback = std::function<void(InvokeResult)>;
// Request headers that a page sends with a call (raw-body commands carry their metadata here).
using InvokeHeaders = std::vector<std::pair<std::string, std::string>>;

// "state not managed for field `<field>` on command `<command>`. You must call `.manage()`
// before using this command"
std::string state_not_managed_text(std::string_view field, std::string_view command);
// "Command <name> not found"
std::string command_not_found_text(std::string_view command);

// The channel through which one command call is answered. Copies share the call; the first
// answer wins and later ones are dropped. When the last copy goes away unanswered, the call is
// answered with an error, so a page never waits for ever.
class Responder {
 public:
  Responder() = default;
  bool respond(InvokeResult result) const;
  bool resolve(nlohmann::ordered_json value) const { return respond(std::move(value)); }
  bool reject(std::string error) const { return respond(std::unexpected(std::move(error))); }
  bool answered() const;

 private:
  friend class App;
  struct State;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// An event as app-side listeners see it.
struct Event {
  std::string name;
  std::string payload;               // JSON text
  std::optional<std::string> target; // window label for emit_to, none for emit to all
  std::optional<std::string> source; // window label when a page emitted it
  nlohmann::json json() const { return base::json::parse_outside_or_discarded(payload); }
};

struct WindowEvent {
  enum class Kind { Created, Focused, Blurred, Destroyed, DragDrop, CloseRequested, Reloaded };
  Kind kind;
  std::string label;
  std::vector<std::filesystem::path> paths;  // DragDrop: the dropped files
  // CloseRequested: a listener keeps the window open by setting it.
  std::shared_ptr<bool> close_prevented;
  void prevent_close() const {
    if (close_prevented) *close_prevented = true;
  }
};

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit };
  Kind kind = Kind::Ready;
  std::optional<int> code;  // ExitRequested: the requested exit code; Exit: the final code
  // Refuses an exit request without a code (as sent when the last window closed). An exit
  // requested with a code cannot be refused.
  void prevent_exit() { prevented_ = true; }
  bool exit_prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

using CommandDispatcher = std::function<bool(Invoke)>;
using RunHandler = std::function<void(App&, RunEvent&)>;
using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using PluginCommand = std::function<void(PluginCall)>;

// A plugin of the shell: its operations (reached by pages as "plugin:<name>|<operation>",
// subject to the access table) and its hooks.
struct Plugin {
  std::string name;
  std::map<std::string, PluginCommand, std::less<>> commands;
  // Runs once for every webview right after it was created.
  std::function<void(App&, const std::string& label)> on_webview_created;
  // Added to the start-up scripts of every page of the program's own.
  std::string page_script;
};

class App {
 public:
  explicit App(Context context);

  const Context& context() const;
  const Config& config() const;
  const PackageInfo& package_info() const;

  // ---- managed state ----
  // Registers the object for its type; false (and nothing replaced) when the type is managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return manage_raw(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_raw(typeid(T)));
  }
  // As a command's context argument: fails with the "state not managed" text.
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> state(std::string_view command,
                                                       std::string_view field = "state") const {
    if (auto s = try_state<T>()) return s;
    return std::unexpected(state_not_managed_text(field, command));
  }

  // ---- displays ----
  void set_displays(std::vector<Display> displays);  // notifies display listeners on change
  // Where the monitors come from once the desktop is real: each query asks it afresh (no cache),
  // in place of the list given to set_displays. A failed query reads as no display.
  using DisplaySource = std::function<std::expected<std::vector<Display>, std::string>()>;
  void set_display_source(DisplaySource source);
  // The monitor query with its failure (the stored list when no source is set).
  std::expected<std::vector<Display>, std::string> query_displays() const;
  std::vector<Display> displays() const;
  std::optional<Display> primary_display() const;
  std::optional<Display> display_at(Position point) const;
  std::uint64_t on_displays_changed(std::function<void(App&)> listener);

  // ---- windows ----
  std::expected<WindowRecord, std::string> create_window(WindowOptions options);
  bool close_window(std::string_view label);  // the last window closing requests an exit without code
  // The user or the system asks the window to close: the window listeners hear CloseRequested
  // and the window closes unless one of them prevented it. True when it closed.
  bool request_close(std::string_view label);
  std::optional<WindowRecord> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;  // in creation order
  // Changes one window's record under the shell's lock; false when there is no such window.
  bool update_window(std::string_view label, const std::function<void(WindowRecord&)>& change);
  bool set_visible(std::string_view label, bool visible);
  bool set_focus(std::string_view label);
  bool navigate(std::string_view label, WebviewUrl url);
  // A completed file drop on the window (what the desktop would report).
  void drop_files(std::string_view label, std::vector<std::filesystem::path> paths);
  std::uint64_t on_window_event(std::function<void(App&, const WindowEvent&)> listener);
  // Loads the window's page again (its listens are forgotten: the page makes them anew); the
  // window listeners hear Reloaded. "window `<label>` not found" without such a window.
  std::expected<void, std::string> reload(std::string_view label);

  // ---- page process failures ----
  // A handler of the failures of one window's page processes, kept as long as the window (or
  // until unlisten). Handlers run on the main thread.
  using PageFailureHandler = std::function<void(App&, const std::string& label, const PageFailure&)>;
  std::uint64_t on_page_failure(std::string label, PageFailureHandler handler);
  // The processes behind the window's page failed (the page stand-in reports it): the window's
  // handlers run in a main-thread job; nothing runs once the loop has ended.
  void report_page_failure(std::string_view label, PageFailure failure);

  // ---- events ----
  // To every page and every app-side listener of the name.
  std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload);
  // To one window's page (and the app-side listeners of the name).
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           const nlohmann::ordered_json& payload);
  // An emit made by the page in `source_label` (to every page, or to the `target` window).
  std::expected<void, std::string> emit_from_page(std::string_view source_label, std::optional<std::string> target,
                                                  std::string_view event, const nlohmann::ordered_json& payload);
  std::uint64_t listen(std::string event, std::function<void(const Event&)> listener);
  // Removes any listener (event, window, display, menu) by its id.
  void unlisten(std::uint64_t id);
  std::expected<void, std::string> dispatch_dom_event(std::string_view label, std::string_view name,
                                                      const nlohmann::ordered_json& detail);
  // Evaluates a script in the window's page (recorded in the window's `evaluated_scripts`).
  std::expected<void, std::string> eval(std::string_view label, std::string script);
  std::vector<PageEvent> page_events(std::string_view label) const;
  std::vector<DomEvent> page_dom_events(std::string_view label) const;

  // ---- command bridge ----
  void set_dispatcher(CommandDispatcher dispatcher);
  void register_plugin(Plugin plugin);
  // A page in `window_label` calls `command`. The answer arrives exactly once through
  // `on_answer`, on whichever thread answers. Runs the dispatch on the calling thread.
  void invoke(std::string_view window_label, std::string command, InvokeBody args, AnswerCallback on_answer);
  void invoke(std::string_view window_label, std::string command, InvokeBody args, InvokeHeaders headers,
              AnswerCallback on_answer);
  std::future<InvokeResult> invoke(std::string_view window_label, std::string command, InvokeBody args);

  // ---- later launches and deep links ----
  // Runs for every later launch of the program handed to this instance, on the main thread.
  void set_second_instance_handler(
      std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)> handler);
  // A later launch reached this instance (from the single-instance listener, any thread).
  void second_instance(std::vector<std::string> args, std::string cwd);
  // The link schemes of the configuration ("deep-link" -> "desktop" -> "schemes").
  std::vector<std::string> deep_link_schemes() const;
  // Takes the arguments that are links of a configured scheme: they become the current links
  // and are announced to every page as "deep-link://new-url" (a list of the links). Returns them.
  std::vector<std::string> handle_deep_link_args(const std::vector<std::string>& args);
  std::optional<std::vector<std::string>> current_deep_links() const;

  // ---- opener and dialogs ----
  void set_url_opener(UrlOpener opener);
  // Opens without consulting the URL lists: for the program's own commands.
  std::expected<void, std::string> open_url(const std::string& url, const std::optional<std::string>& with = {});
  void set_dialog_picker(DialogPicker picker);
  std::optional<std::filesystem::path> pick(const DialogRequest& request);

  // ---- tray and menus ----
  void set_tray(TrayIcon tray);  // adds or replaces by id
  std::optional<TrayIcon> tray(std::string_view id) const;
  bool update_tray(std::string_view id, const std::function<void(TrayIcon&)>& change);
  bool remove_tray(std::string_view id);
  // Runs after every change of a tray icon (set, update, removal, a check item toggled), on the
  // thread that made it, outside the shell's lock.
  std::uint64_t on_tray_changed(std::function<void(App&, const std::string& tray_id)> listener);
  std::uint64_t on_menu_event(std::function<void(App&, const std::string& item_id)> listener);
  // The user chose a menu item: menu listeners run on the calling thread (a check item
  // toggles first).
  void activate_menu_item(std::string_view item_id);
  std::uint64_t on_tray_event(std::function<void(App&, const TrayEvent&)> listener);
  // The user clicked a tray icon: tray listeners run on the calling thread.
  void click_tray(const TrayEvent& event);

  // ---- run loop ----
  void set_setup(SetupHook setup);
  // Runs the event loop on the calling thread, which becomes the main thread: the setup hook,
  // Ready, then main-thread jobs until an exit is decided, then Exit. Returns the exit code, or
  // "Failed to setup app: <error>" when the setup hook failed. Runs once.
  std::expected<int, std::string> run(RunHandler handler = {});
  // Queues a job for the main thread; false (job dropped) once the loop has ended.
  bool run_on_main(std::function<void()> job);
  // Asks the loop to end, from any thread. Without a code the run handler may refuse.
  void request_exit(std::optional<int> code = std::nullopt);
  bool is_main_thread() const;

  // ---- restart ----
  // The exit code of an exit asked for by restart().
  static constexpr int kRestartExitCode = 2147483647;
  // Asks for the program to start again: marks the restart and requests an exit with
  // kRestartExitCode (the orderly shut-down runs as for any exit with a code). When the request
  // cannot be delivered because the loop has already ended, the restart hook runs at once.
  void restart();
  // Whether restart() was called: the program starts again once the loop has returned.
  bool restart_requested() const;
  // What starting again at once does (the program sets one that replaces the process); none by
  // default.
  void set_restart_hook(std::function<void()> hook);

  struct Impl;

 private:
  explicit App(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  bool manage_raw(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state_raw(std::type_index type) const;
  void notify_tray_changed(std::string_view tray_id);
  std::shared_ptr<Impl> impl_;
};

// One command call as the program's dispatcher receives it.
struct Invoke {
  App app;
  std::string command;
  InvokeBody body;
  std::string window_label;
  std::string webview_label;
  Responder responder;
  InvokeHeaders headers;
};

// One call of a plugin operation, after the access table admitted it.
struct PluginCall {
  App app;
  std::string key;        // "plugin:opener|open_url"
  std::string plugin;     // "opener"
  std::string operation;  // "open_url"
  InvokeBody body;
  std::string window_label;
  ScopeLists scope;  // command scopes of the admitting entries, then the facility's global scope
  Responder responder;
};

// Readers of a call's JSON arguments, with the bridge's error texts:
// "invalid args `<key>` for command `<command>`: <detail>".
std::expected<nlohmann::json, std::string> required_arg(const InvokeBody& body, std::string_view command,
                                                        std::string_view key);
std::expected<std::optional<nlohmann::json>, std::string> optional_arg(const InvokeBody& body,
                                                                       std::string_view command,
                                                                       std::string_view key);
std::expected<std::string, std::string> required_string_arg(const InvokeBody& body, std::string_view command,
                                                            std::string_view key);
std::expected<std::optional<std::string>, std::string> optional_string_arg(const InvokeBody& body,
                                                                           std::string_view command,
                                                                           std::string_view key);

}  // namespace shell
