#include "shell/app.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/log.hpp"
#include "shell/acl.hpp"
#include "shell/builtin_plugins.hpp"
#include "shell/page_events.hpp"

namespace shell {
namespace {

constexpr std::string_view kLog = "shell";

template <class F, class... A>
void call_guarded(std::string_view what, F& f, A&&... a) {
  try {
    f(std::forward<A>(a)...);
  } catch (const std::exception& e) {
    base::log::error(kLog, "shell: {} failed: {}", what, e.what());
  } catch (...) {
    base::log::error(kLog, "shell: {} failed", what);
  }
}

std::string dump_payload(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string invalid_event_name_text() {
  return "only alphanumeric, '-', '/', ':', '_' permitted for event names";
}

std::string json_kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

std::string state_not_managed_text(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
      field, command);
}

std::string command_not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

// ---- responder ----

struct Responder::State {
  std::mutex m;
  bool answered = false;
  AnswerCallback callback;
  std::string command;

  ~State() {
    if (answered || !callback) return;
    call_guarded("answer callback", callback,
                 InvokeResult(std::unexpected(fmt::format("Command {} ended without an answer", command))));
  }
};

bool Responder::respond(InvokeResult result) const {
  if (!state_) return false;
  AnswerCallback cb;
  {
    std::lock_guard lock(state_->m);
    if (state_->answered) {
      base::log::warn(kLog, "shell: command {} answered twice; the later answer is dropped", state_->command);
      return false;
    }
    state_->answered = true;
    cb = std::move(state_->callback);
  }
  if (cb) call_guarded("answer callback", cb, std::move(result));
  return true;
}

bool Responder::answered() const {
  if (!state_) return false;
  std::lock_guard lock(state_->m);
  return state_->answered;
}

// ---- argument readers ----

namespace {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

// The member, nothing when absent; an error for a bytes payload.
std::expected<const nlohmann::json*, std::string> lookup(const InvokeBody& body, std::string_view command,
                                                         std::string_view key) {
  if (std::holds_alternative<std::vector<std::uint8_t>>(body))
    return std::unexpected(invalid_args(
        command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
  const auto& v = std::get<nlohmann::json>(body);
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

std::expected<nlohmann::json, std::string> required_arg(const InvokeBody& body, std::string_view command,
                                                        std::string_view key) {
  auto v = lookup(body, command, key);
  if (!v) return std::unexpected(v.error());
  if (!*v)
    return std::unexpected(
        invalid_args(command, key, fmt::format("command {} missing required key {}", command, key)));
  return **v;
}

std::expected<std::optional<nlohmann::json>, std::string> optional_arg(const InvokeBody& body,
                                                                       std::string_view command,
                                                                       std::string_view key) {
  auto v = lookup(body, command, key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<nlohmann::json>{};
  return std::optional<nlohmann::json>(**v);
}

std::expected<std::string, std::string> required_string_arg(const InvokeBody& body, std::string_view command,
                                                            std::string_view key) {
  auto v = required_arg(body, command, key);
  if (!v) return std::unexpected(v.error());
  if (!v->is_string())
    return std::unexpected(invalid_args(command, key, fmt::format("invalid type: {}, expected a string", json_kind(*v))));
  return v->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_string_arg(const InvokeBody& body,
                                                                           std::string_view command,
                                                                           std::string_view key) {
  auto v = optional_arg(body, command, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::string>{};
  if (!(*v)->is_string())
    return std::unexpected(
        invalid_args(command, key, fmt::format("invalid type: {}, expected a string", json_kind(**v))));
  return std::optional<std::string>((*v)->get<std::string>());
}

// ---- the application ----

struct App::Impl : std::enable_shared_from_this<App::Impl> {
  explicit Impl(Context c) : context(std::move(c)) {}

  const Context context;

  mutable std::mutex m;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  std::vector<Display> displays;
  std::shared_ptr<const App::DisplaySource> display_source;
  std::vector<WindowRecord> windows;  // creation order
  std::uint64_t next_id = 1;

  struct EventListener {
    std::uint64_t id;
    std::string name;
    std::shared_ptr<std::function<void(const Event&)>> fn;
  };
  template <class F>
  struct Listener {
    std::uint64_t id;
    std::shared_ptr<F> fn;
  };
  std::vector<EventListener> event_listeners;
  std::vector<Listener<std::function<void(App&, const WindowEvent&)>>> window_listeners;
  std::vector<Listener<std::function<void(App&)>>> display_listeners;
  std::vector<Listener<std::function<void(App&, const std::string&)>>> menu_listeners;
  std::vector<Listener<std::function<void(App&, const TrayEvent&)>>> tray_listeners;
  std::vector<Listener<std::function<void(App&, const std::string&)>>> tray_change_listeners;
  struct FailureListener {
    std::uint64_t id;
    std::string label;
    std::shared_ptr<App::PageFailureHandler> fn;
  };
  std::vector<FailureListener> page_failure_listeners;

  CommandDispatcher dispatcher;
  std::map<std::string, std::shared_ptr<const Plugin>, std::less<>> plugins;
  UrlOpener opener = open_with_desktop;
  DialogPicker picker;
  std::vector<TrayIcon> trays;
  std::shared_ptr<std::function<void(App&, const std::vector<std::string>&, const std::string&)>> second_instance;
  std::optional<std::vector<std::string>> deep_links;

  // Event loop.
  enum class Loop { Idle, Running, Ended };
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  Loop loop = Loop::Idle;
  std::thread::id main_thread;
  std::optional<int> exit_code;
  bool restart_requested = false;
  std::function<void()> restart_hook;
  SetupHook setup;
  RunHandler handler;

  WindowRecord* find_window(std::string_view label) {
    for (auto& w : windows)
      if (w.label == label) return &w;
    return nullptr;
  }

  bool own_page(const WebviewUrl& url) const {
    if (url.kind == WebviewUrl::Kind::App) return true;
    auto parsed = parse_url(url.value);
    if (!parsed) return false;
    const Url& dev = context.config.dev_url;
    auto default_port = [](const Url& u) -> std::optional<std::uint16_t> {
      if (u.port) return u.port;
      if (u.scheme == "http") return 80;
      if (u.scheme == "https") return 443;
      return std::nullopt;
    };
    return !dev.scheme.empty() && parsed->scheme == dev.scheme && parsed->host == dev.host &&
           default_port(*parsed) == default_port(dev);
  }

  std::vector<std::shared_ptr<std::function<void(const Event&)>>> listeners_for(std::string_view name) {
    std::vector<std::shared_ptr<std::function<void(const Event&)>>> out;
    for (const auto& l : event_listeners)
      if (l.name == name) out.push_back(l.fn);
    return out;
  }

  void notify_window(App& app, const WindowEvent& ev) {
    std::vector<std::shared_ptr<std::function<void(App&, const WindowEvent&)>>> fns;
    {
      std::lock_guard lock(m);
      for (const auto& l : window_listeners) fns.push_back(l.fn);
    }
    for (auto& f : fns) call_guarded("window event listener", *f, app, ev);
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(m);
      if (loop == Loop::Ended) return;
      jobs.push_back(std::move(job));
    }
    cv.notify_one();
  }

  void handle_exit_request(App& app, std::optional<int> code) {
    RunHandler h;
    {
      std::lock_guard lock(m);
      if (exit_code) return;
      h = handler;
    }
    RunEvent ev;
    ev.kind = RunEvent::Kind::ExitRequested;
    ev.code = code;
    if (h) call_guarded("run event handler", h, app, ev);
    if (ev.exit_prevented()) {
      if (!code) return;
      base::log::warn(kLog, "shell: an exit requested with code {} cannot be refused", *code);
    }
    {
      std::lock_guard lock(m);
      if (!exit_code) exit_code = code.value_or(0);
    }
    cv.notify_one();
  }
};

App::App(Context context) : impl_(std::make_shared<Impl>(std::move(context))) {
  for (auto& plugin : builtin_plugins()) register_plugin(std::move(plugin));
}

const Context& App::context() const { return impl_->context; }
const Config& App::config() const { return impl_->context.config; }
const PackageInfo& App::package_info() const { return impl_->context.package; }

bool App::manage_raw(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(impl_->m);
  return impl_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_raw(std::type_index type) const {
  std::lock_guard lock(impl_->m);
  auto it = impl_->states.find(type);
  return it == impl_->states.end() ? nullptr : it->second;
}

// ---- displays ----

void App::set_displays(std::vector<Display> displays) {
  std::vector<std::shared_ptr<std::function<void(App&)>>> fns;
  {
    std::lock_guard lock(impl_->m);
    if (impl_->displays == displays) return;
    impl_->displays = std::move(displays);
    for (const auto& l : impl_->display_listeners) fns.push_back(l.fn);
  }
  App self(*this);
  for (auto& f : fns) call_guarded("display listener", *f, self);
}

void App::set_display_source(DisplaySource source) {
  std::lock_guard lock(impl_->m);
  impl_->display_source = source ? std::make_shared<const DisplaySource>(std::move(source)) : nullptr;
}

std::expected<std::vector<Display>, std::string> App::query_displays() const {
  std::shared_ptr<const DisplaySource> source;
  {
    std::lock_guard lock(impl_->m);
    if (!impl_->display_source) return impl_->displays;
    source = impl_->display_source;
  }
  // Asked outside the shell's lock: the desktop may take its time to answer.
  try {
    return (*source)();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::vector<Display> App::displays() const {
  auto listed = query_displays();
  return listed ? std::move(*listed) : std::vector<Display>{};
}

std::optional<Display> App::primary_display() const {
  const auto all = displays();
  for (const auto& d : all)
    if (d.primary) return d;
  if (!all.empty()) return all.front();
  return std::nullopt;
}

std::optional<Display> App::display_at(Position p) const {
  for (const auto& d : displays()) {
    const Rect& b = d.bounds;
    if (p.x >= b.x && p.x < b.x + b.width && p.y >= b.y && p.y < b.y + b.height) return d;
  }
  return std::nullopt;
}

std::uint64_t App::on_displays_changed(std::function<void(App&)> listener) {
  std::lock_guard lock(impl_->m);
  auto id = impl_->next_id++;
  impl_->display_listeners.push_back({id, std::make_shared<std::function<void(App&)>>(std::move(listener))});
  return id;
}

// ---- windows ----

std::expected<WindowRecord, std::string> App::create_window(WindowOptions o) {
  if (!valid_label(o.label))
    return std::unexpected(fmt::format(
        "Window label must include only alphanumeric characters, `-`, `/`, `:` and `_`: \"{}\"", o.label));
  auto primary = primary_display();
  WindowRecord w;
  w.label = o.label;
  w.url = o.url;
  w.own_page = impl_->own_page(o.url);
  w.title = std::move(o.title);
  w.size = o.size;
  if (o.position) {
    w.position = *o.position;
  } else if (primary) {
    w.position = {primary->bounds.x + (primary->bounds.width - o.size.width) / 2,
                  primary->bounds.y + (primary->bounds.height - o.size.height) / 2};
  }
  w.visible = o.visible;
  w.focused = o.focused && o.visible;
  w.always_on_top = o.always_on_top;
  w.decorations = o.decorations;
  w.transparent = o.transparent;
  w.resizable = o.resizable;
  w.skip_taskbar = o.skip_taskbar;
  w.ignore_cursor_events = o.ignore_cursor_events;
  w.page_globals = std::move(o.page_globals);
  w.initialization_scripts = std::move(o.initialization_scripts);
  std::vector<std::shared_ptr<const Plugin>> plugins;
  std::vector<std::string> blurred;
  {
    std::lock_guard lock(impl_->m);
    if (impl_->find_window(w.label))
      return std::unexpected(fmt::format("a window with label `{}` already exists", w.label));
    for (const auto& [name, p] : impl_->plugins) {
      plugins.push_back(p);
      if (w.own_page && !p->page_script.empty()) w.initialization_scripts.push_back(p->page_script);
    }
    if (w.focused)
      for (auto& other : impl_->windows)
        if (other.focused) {
          other.focused = false;
          blurred.push_back(other.label);
        }
    impl_->windows.push_back(w);
  }
  App self(*this);
  for (const auto& b : blurred) impl_->notify_window(self, {WindowEvent::Kind::Blurred, b, {}});
  impl_->notify_window(self, {WindowEvent::Kind::Created, w.label, {}});
  if (w.focused) impl_->notify_window(self, {WindowEvent::Kind::Focused, w.label, {}});
  for (const auto& p : plugins)
    if (p->on_webview_created) call_guarded("webview hook", p->on_webview_created, self, w.label);
  return w;
}

bool App::close_window(std::string_view label) {
  bool last = false;
  bool running = false;
  std::string name(label);
  {
    std::lock_guard lock(impl_->m);
    auto it = std::find_if(impl_->windows.begin(), impl_->windows.end(),
                           [&](const WindowRecord& w) { return w.label == label; });
    if (it == impl_->windows.end()) return false;
    impl_->windows.erase(it);
    std::erase_if(impl_->page_failure_listeners, [&](const Impl::FailureListener& l) { return l.label == label; });
    last = impl_->windows.empty();
    running = impl_->loop == Impl::Loop::Running;
  }
  App self(*this);
  impl_->notify_window(self, {WindowEvent::Kind::Destroyed, name, {}});
  if (last && running) request_exit(std::nullopt);
  return true;
}

bool App::request_close(std::string_view label) {
  if (!window(label)) return false;
  WindowEvent event{WindowEvent::Kind::CloseRequested, std::string(label), {}, std::make_shared<bool>(false)};
  App self(*this);
  impl_->notify_window(self, event);
  if (*event.close_prevented) return false;
  return close_window(label);
}

std::optional<WindowRecord> App::window(std::string_view label) const {
  std::lock_guard lock(impl_->m);
  if (auto* w = impl_->find_window(label)) return *w;
  return std::nullopt;
}

std::vector<std::string> App::window_labels() const {
  std::lock_guard lock(impl_->m);
  std::vector<std::string> out;
  for (const auto& w : impl_->windows) out.push_back(w.label);
  return out;
}

bool App::update_window(std::string_view label, const std::function<void(WindowRecord&)>& change) {
  std::lock_guard lock(impl_->m);
  auto* w = impl_->find_window(label);
  if (!w) return false;
  WindowRecord copy = *w;
  change(copy);  // an exception leaves the record unchanged
  copy.label = w->label;
  *w = std::move(copy);
  return true;
}

bool App::set_visible(std::string_view label, bool visible) {
  return update_window(label, [&](WindowRecord& w) {
    w.visible = visible;
    if (!visible) w.focused = false;
  });
}

bool App::set_focus(std::string_view label) {
  std::vector<std::string> blurred;
  bool focused_now = false;
  {
    std::lock_guard lock(impl_->m);
    auto* target = impl_->find_window(label);
    if (!target) return false;
    if (!target->focused) {
      for (auto& w : impl_->windows)
        if (w.focused) {
          w.focused = false;
          blurred.push_back(w.label);
        }
      target->focused = true;
      target->visible = true;
      target->minimized = false;
      focused_now = true;
    }
  }
  App self(*this);
  for (const auto& b : blurred) impl_->notify_window(self, {WindowEvent::Kind::Blurred, b, {}});
  if (focused_now) impl_->notify_window(self, {WindowEvent::Kind::Focused, std::string(label), {}});
  return true;
}

bool App::navigate(std::string_view label, WebviewUrl url) {
  bool own = impl_->own_page(url);
  return update_window(label, [&](WindowRecord& w) {
    w.url = url;
    w.own_page = own;
  });
}

void App::drop_files(std::string_view label, std::vector<std::filesystem::path> paths) {
  if (!window(label)) return;
  App self(*this);
  impl_->notify_window(self, {WindowEvent::Kind::DragDrop, std::string(label), std::move(paths)});
}

std::uint64_t App::on_window_event(std::function<void(App&, const WindowEvent&)> listener) {
  std::lock_guard lock(impl_->m);
  auto id = impl_->next_id++;
  impl_->window_listeners.push_back(
      {id, std::make_shared<std::function<void(App&, const WindowEvent&)>>(std::move(listener))});
  return id;
}

// ---- events ----

namespace {

struct EmitOptions {
  std::optional<std::string> target;
  std::optional<std::string> source;
};

}  // namespace

static std::expected<void, std::string> emit_impl(App::Impl& impl, std::string_view event,
                                                  const nlohmann::ordered_json& payload, EmitOptions opts) {
  if (!valid_event_name(event)) return std::unexpected(invalid_event_name_text());
  Event ev{std::string(event), dump_payload(payload), opts.target, opts.source};
  std::vector<std::shared_ptr<std::function<void(const Event&)>>> fns;
  {
    std::lock_guard lock(impl.m);
    auto found = impl.states.find(typeid(PageEventObservers));
    const auto* observers =
        found == impl.states.end() ? nullptr : static_cast<const PageEventObservers*>(found->second.get());
    for (auto& w : impl.windows)
      if (!opts.target || w.label == *opts.target) {
        w.events.push_back({ev.name, ev.payload});
        if (observers) observers->deliver(w.label, w.events.back());
      }
    fns = impl.listeners_for(event);
  }
  for (auto& f : fns) call_guarded("event listener", *f, ev);
  return {};
}

std::expected<void, std::string> App::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  return emit_impl(*impl_, event, payload, {});
}

std::expected<void, std::string> App::emit_to(std::string_view label, std::string_view event,
                                              const nlohmann::ordered_json& payload) {
  return emit_impl(*impl_, event, payload, {std::string(label), std::nullopt});
}

std::expected<void, std::string> App::emit_from_page(std::string_view source_label, std::optional<std::string> target,
                                                     std::string_view event, const nlohmann::ordered_json& payload) {
  return emit_impl(*impl_, event, payload, {std::move(target), std::string(source_label)});
}

std::uint64_t App::listen(std::string event, std::function<void(const Event&)> listener) {
  std::lock_guard lock(impl_->m);
  auto id = impl_->next_id++;
  impl_->event_listeners.push_back(
      {id, std::move(event), std::make_shared<std::function<void(const Event&)>>(std::move(listener))});
  return id;
}

void App::unlisten(std::uint64_t id) {
  std::lock_guard lock(impl_->m);
  auto drop = [id](auto& v) { std::erase_if(v, [id](const auto& l) { return l.id == id; }); };
  drop(impl_->event_listeners);
  drop(impl_->window_listeners);
  drop(impl_->display_listeners);
  drop(impl_->menu_listeners);
  drop(impl_->tray_listeners);
  drop(impl_->tray_change_listeners);
  drop(impl_->page_failure_listeners);
}

std::expected<void, std::string> App::reload(std::string_view label) {
  {
    std::lock_guard lock(impl_->m);
    auto* w = impl_->find_window(label);
    if (!w) return std::unexpected(fmt::format("window `{}` not found", label));
    ++w->reloads;
    w->page_listens.clear();
  }
  App self(*this);
  impl_->notify_window(self, {WindowEvent::Kind::Reloaded, std::string(label), {}});
  return {};
}

std::uint64_t App::on_page_failure(std::string label, PageFailureHandler handler) {
  std::lock_guard lock(impl_->m);
  auto id = impl_->next_id++;
  impl_->page_failure_listeners.push_back(
      {id, std::move(label), std::make_shared<PageFailureHandler>(std::move(handler))});
  return id;
}

void App::report_page_failure(std::string_view label, PageFailure failure) {
  std::weak_ptr<Impl> weak = impl_;
  impl_->post([weak, label = std::string(label), failure] {
    auto impl = weak.lock();
    if (!impl) return;
    std::vector<std::shared_ptr<PageFailureHandler>> fns;
    {
      std::lock_guard lock(impl->m);
      for (const auto& l : impl->page_failure_listeners)
        if (l.label == label) fns.push_back(l.fn);
    }
    App self(impl);
    for (auto& f : fns) call_guarded("page failure handler", *f, self, label, failure);
  });
}

std::expected<void, std::string> App::dispatch_dom_event(std::string_view label, std::string_view name,
                                                         const nlohmann::ordered_json& detail) {
  std::lock_guard lock(impl_->m);
  auto* w = impl_->find_window(label);
  if (!w) return std::unexpected(fmt::format("window `{}` not found", label));
  w->dom_events.push_back({std::string(name), dump_payload(detail)});
  return {};
}

std::expected<void, std::string> App::eval(std::string_view label, std::string script) {
  std::lock_guard lock(impl_->m);
  auto* w = impl_->find_window(label);
  if (!w) return std::unexpected(fmt::format("window `{}` not found", label));
  w->evaluated_scripts.push_back(std::move(script));
  return {};
}

std::vector<PageEvent> App::page_events(std::string_view label) const {
  std::lock_guard lock(impl_->m);
  auto* w = impl_->find_window(label);
  return w ? w->events : std::vector<PageEvent>{};
}

std::vector<DomEvent> App::page_dom_events(std::string_view label) const {
  std::lock_guard lock(impl_->m);
  auto* w = impl_->find_window(label);
  return w ? w->dom_events : std::vector<DomEvent>{};
}

// ---- command bridge ----

void App::set_dispatcher(CommandDispatcher dispatcher) {
  std::lock_guard lock(impl_->m);
  impl_->dispatcher = std::move(dispatcher);
}

void App::register_plugin(Plugin plugin) {
  std::lock_guard lock(impl_->m);
  auto name = plugin.name;
  impl_->plugins[name] = std::make_shared<const Plugin>(std::move(plugin));
}

void App::invoke(std::string_view window_label, std::string command, InvokeBody args, AnswerCallback on_answer) {
  invoke(window_label, std::move(command), std::move(args), InvokeHeaders{}, std::move(on_answer));
}

void App::invoke(std::string_view window_label, std::string command, InvokeBody args, InvokeHeaders headers,
                 AnswerCallback on_answer) {
  auto state = std::make_shared<Responder::State>();
  state->callback = std::move(on_answer);
  state->command = command;
  Responder responder(std::move(state));

  std::optional<bool> own;
  CommandDispatcher dispatcher;
  {
    std::lock_guard lock(impl_->m);
    if (auto* w = impl_->find_window(window_label)) own = w->own_page;
    dispatcher = impl_->dispatcher;
  }
  if (!own) {
    responder.reject(fmt::format("window `{}` not found", window_label));
    return;
  }
  const Origin origin = *own ? Origin::Local : Origin::Remote;
  const AccessTable& table = impl_->context.access;

  if (command.starts_with("plugin:")) {
    auto entries = admitted_entries(table, command, origin, window_label, window_label);
    if (entries.empty()) {
      responder.reject(acl_refusal(command));
      return;
    }
    std::string_view rest = std::string_view(command).substr(7);
    auto bar = rest.find('|');
    std::string plugin_name(rest.substr(0, bar));
    std::string operation(bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1));
    PluginCommand handler;
    {
      std::lock_guard lock(impl_->m);
      if (auto it = impl_->plugins.find(plugin_name); it != impl_->plugins.end())
        if (auto c = it->second->commands.find(operation); c != it->second->commands.end()) handler = c->second;
    }
    if (!handler) {
      responder.reject(fmt::format("Command {} is not supported by this shell", command));
      return;
    }
    PluginCall call{*this,           command,      plugin_name, operation, std::move(args), std::string(window_label),
                    operation_scope(table, entries, plugin_name), responder};
    try {
      handler(std::move(call));
    } catch (const std::exception& e) {
      base::log::error(kLog, "shell: {} failed: {}", command, e.what());
      responder.reject(fmt::format("Command {} failed: {}", command, e.what()));
    }
    return;
  }

  // The bridge serves only pages of the program's own.
  if (origin != Origin::Local ||
      (table.has_app_acl && admitted_entries(table, command, origin, window_label, window_label).empty())) {
    responder.reject(acl_refusal(command));
    return;
  }
  if (!dispatcher) {
    responder.reject(command_not_found_text(command));
    return;
  }
  bool handled = false;
  try {
    handled = dispatcher(Invoke{*this, command, std::move(args), std::string(window_label),
                                std::string(window_label), responder, std::move(headers)});
  } catch (const std::exception& e) {
    base::log::error(kLog, "shell: command {} failed: {}", command, e.what());
    responder.reject(fmt::format("Command {} failed: {}", command, e.what()));
    return;
  }
  if (!handled && !responder.answered()) responder.reject(command_not_found_text(command));
}

std::future<InvokeResult> App::invoke(std::string_view window_label, std::string command, InvokeBody args) {
  auto promise = std::make_shared<std::promise<InvokeResult>>();
  auto future = promise->get_future();
  invoke(window_label, std::move(command), std::move(args),
         [promise](InvokeResult r) { promise->set_value(std::move(r)); });
  return future;
}

// ---- later launches and deep links ----

void App::set_second_instance_handler(
    std::function<void(App&, const std::vector<std::string>&, const std::string&)> handler) {
  std::lock_guard lock(impl_->m);
  impl_->second_instance = handler ? std::make_shared<decltype(handler)>(std::move(handler)) : nullptr;
}

void App::second_instance(std::vector<std::string> args, std::string cwd) {
  std::weak_ptr<Impl> weak = impl_;
  run_on_main([weak, args = std::move(args), cwd = std::move(cwd)] {
    auto impl = weak.lock();
    if (!impl) return;
    decltype(impl->second_instance) handler;
    {
      std::lock_guard lock(impl->m);
      handler = impl->second_instance;
    }
    App app(impl);
    if (handler) call_guarded("second-instance handler", *handler, app, args, cwd);
  });
}

std::vector<std::string> App::deep_link_schemes() const {
  std::vector<std::string> out;
  const auto& plugins = impl_->context.config.plugins;
  auto dl = plugins.find("deep-link");
  if (dl == plugins.end() || !dl->is_object()) return out;
  auto desktop = dl->find("desktop");
  if (desktop == dl->end() || !desktop->is_object()) return out;
  auto schemes = desktop->find("schemes");
  if (schemes == desktop->end() || !schemes->is_array()) return out;
  for (const auto& s : *schemes)
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

std::vector<std::string> App::handle_deep_link_args(const std::vector<std::string>& args) {
  auto schemes = deep_link_schemes();
  std::vector<std::string> links;
  for (const auto& a : args) {
    auto url = parse_url(a);
    if (!url) continue;
    if (std::find(schemes.begin(), schemes.end(), url->scheme) != schemes.end()) links.push_back(url->text);
  }
  if (links.empty()) return links;
  {
    std::lock_guard lock(impl_->m);
    impl_->deep_links = links;
  }
  {
    nlohmann::ordered_json payload = nlohmann::ordered_json::array();
    for (const auto& l : links) payload.push_back(l);
    if (auto r = emit("deep-link://new-url", payload); !r)
      base::log::warn(kLog, "shell: deep-link event failed: {}", r.error());
  }
  return links;
}

std::optional<std::vector<std::string>> App::current_deep_links() const {
  std::lock_guard lock(impl_->m);
  return impl_->deep_links;
}

// ---- opener and dialogs ----

void App::set_url_opener(UrlOpener opener) {
  std::lock_guard lock(impl_->m);
  impl_->opener = std::move(opener);
}

std::expected<void, std::string> App::open_url(const std::string& url, const std::optional<std::string>& with) {
  UrlOpener opener;
  {
    std::lock_guard lock(impl_->m);
    opener = impl_->opener;
  }
  if (!opener) return std::unexpected(std::string("No URL opener is available"));
  try {
    return opener(url, with);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to open url: {}", e.what()));
  }
}

void App::set_dialog_picker(DialogPicker picker) {
  std::lock_guard lock(impl_->m);
  impl_->picker = std::move(picker);
}

std::optional<std::filesystem::path> App::pick(const DialogRequest& request) {
  DialogPicker picker;
  {
    std::lock_guard lock(impl_->m);
    picker = impl_->picker;
  }
  if (!picker) {
    base::log::info(kLog, "shell: no dialog is available on this desktop; treated as cancelled");
    return std::nullopt;
  }
  try {
    return picker(request);
  } catch (const std::exception& e) {
    base::log::error(kLog, "shell: dialog failed: {}", e.what());
    return std::nullopt;
  }
}

// ---- tray and menus ----

void App::set_tray(TrayIcon tray) {
  std::string id = tray.id;
  {
    std::lock_guard lock(impl_->m);
    auto it = std::find_if(impl_->trays.begin(), impl_->trays.end(), [&](const TrayIcon& t) { return t.id == tray.id; });
    if (it != impl_->trays.end())
      *it = std::move(tray);
    else
      impl_->trays.push_back(std::move(tray));
  }
  notify_tray_changed(id);
}

std::optional<TrayIcon> App::tray(std::string_view id) const {
  std::lock_guard lock(impl_->m);
  for (const auto& t : impl_->trays)
    if (t.id == id) return t;
  return std::nullopt;
}

bool App::update_tray(std::string_view id, const std::function<void(TrayIcon&)>& change) {
  {
    std::lock_guard lock(impl_->m);
    auto it = std::find_if(impl_->trays.begin(), impl_->trays.end(), [&](const TrayIcon& t) { return t.id == id; });
    if (it == impl_->trays.end()) return false;
    TrayIcon copy = *it;
    change(copy);
    copy.id = it->id;
    *it = std::move(copy);
  }
  notify_tray_changed(id);
  return true;
}

bool App::remove_tray(std::string_view id) {
  bool removed = false;
  {
    std::lock_guard lock(impl_->m);
    removed = std::erase_if(impl_->trays, [&](const TrayIcon& t) { return t.id == id; }) > 0;
  }
  if (removed) notify_tray_changed(id);
  return removed;
}

std::uint64_t App::on_tray_changed(std::function<void(App&, const std::string& tray_id)> listener) {
  std::lock_guard lock(impl_->m);
  auto id = impl_->next_id++;
  impl_->tray_change_listeners.push_back(
      {id, std::make_shared<std::function<void(App&, const std::string&)>>(std::move(listener))});
  return id;
}

void App::notify_tray_changed(std::string_view tray_id) {
  std::vector<std::shared_ptr<std::function<void(App&, const std::string&)>>> fns;
  {
    std::lock_guard lock(impl_->m);
    for (const auto& l : impl_->tray_change_listeners) fns.push_back(l.fn);
  }
  App self(*this);
  std::string id(tray_id);
  for (auto& f : fns) call_guarded("tray change listener", *f, self, id);
}

std::uint64_t App::on_menu_event(std::function<void(App&, const std::string&)> listener) {
  std::lock_guard lock(impl_->m);
  auto id = impl_->next_id++;
  impl_->menu_listeners.push_back(
      {id, std::make_shared<std::function<void(App&, const std::string&)>>(std::move(listener))});
  return id;
}

void App::activate_menu_item(std::string_view item_id) {
  std::vector<std::shared_ptr<std::function<void(App&, const std::string&)>>> fns;
  std::vector<std::string> toggled;
  {
    std::lock_guard lock(impl_->m);
    for (auto& t : impl_->trays)
      if (auto* item = find_menu_item(t.menu, item_id); item && item->kind == MenuItem::Kind::Check) {
        item->checked = !item->checked;
        toggled.push_back(t.id);
      }
    for (const auto& l : impl_->menu_listeners) fns.push_back(l.fn);
  }
  for (const auto& t : toggled) notify_tray_changed(t);
  App self(*this);
  std::string id(item_id);
  for (auto& f : fns) call_guarded("menu listener", *f, self, id);
}

std::uint64_t App::on_tray_event(std::function<void(App&, const TrayEvent&)> listener) {
  std::lock_guard lock(impl_->m);
  auto id = impl_->next_id++;
  impl_->tray_listeners.push_back(
      {id, std::make_shared<std::function<void(App&, const TrayEvent&)>>(std::move(listener))});
  return id;
}

void App::click_tray(const TrayEvent& event) {
  std::vector<std::shared_ptr<std::function<void(App&, const TrayEvent&)>>> fns;
  {
    std::lock_guard lock(impl_->m);
    for (const auto& l : impl_->tray_listeners) fns.push_back(l.fn);
  }
  App self(*this);
  for (auto& f : fns) call_guarded("tray listener", *f, self, event);
}

// ---- run loop ----

void App::set_setup(SetupHook setup) {
  std::lock_guard lock(impl_->m);
  impl_->setup = std::move(setup);
}

std::expected<int, std::string> App::run(RunHandler handler) {
  SetupHook setup;
  {
    std::lock_guard lock(impl_->m);
    if (impl_->loop != Impl::Loop::Idle) return std::unexpected(std::string("the event loop has already run"));
    impl_->loop = Impl::Loop::Running;
    impl_->main_thread = std::this_thread::get_id();
    impl_->handler = handler;
    setup = std::move(impl_->setup);
  }
  App self(*this);

  // Ends the loop: later jobs are refused, queued ones dropped, and the callbacks the
  // application holds are released (they may hold handles to it).
  auto finish = [&] {
    std::deque<std::function<void()>> dropped;
    CommandDispatcher dispatcher;
    RunHandler h;
    decltype(impl_->event_listeners) events;
    decltype(impl_->window_listeners) windows;
    decltype(impl_->display_listeners) displays;
    decltype(impl_->menu_listeners) menus;
    decltype(impl_->tray_listeners) trays;
    decltype(impl_->tray_change_listeners) tray_changes;
    {
      std::lock_guard lock(impl_->m);
      impl_->loop = Impl::Loop::Ended;
      dropped.swap(impl_->jobs);
      dispatcher.swap(impl_->dispatcher);
      h.swap(impl_->handler);
      events.swap(impl_->event_listeners);
      windows.swap(impl_->window_listeners);
      displays.swap(impl_->display_listeners);
      menus.swap(impl_->menu_listeners);
      trays.swap(impl_->tray_listeners);
      tray_changes.swap(impl_->tray_change_listeners);
    }
  };

  if (setup) {
    std::expected<void, std::string> r;
    try {
      r = setup(self);
    } catch (const std::exception& e) {
      r = std::unexpected(std::string(e.what()));
    }
    if (!r) {
      finish();
      return std::unexpected("Failed to setup app: " + r.error());
    }
  }

  {
    RunEvent ready;
    ready.kind = RunEvent::Kind::Ready;
    if (handler) call_guarded("run event handler", handler, self, ready);
  }

  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(impl_->m);
      impl_->cv.wait(lock, [&] { return impl_->exit_code.has_value() || !impl_->jobs.empty(); });
      if (impl_->exit_code) break;
      job = std::move(impl_->jobs.front());
      impl_->jobs.pop_front();
    }
    call_guarded("main-thread job", job);
  }

  int code = 0;
  {
    std::lock_guard lock(impl_->m);
    code = *impl_->exit_code;
  }
  RunEvent exit;
  exit.kind = RunEvent::Kind::Exit;
  exit.code = code;
  if (handler) call_guarded("run event handler", handler, self, exit);
  finish();
  return code;
}

bool App::run_on_main(std::function<void()> job) {
  {
    std::lock_guard lock(impl_->m);
    if (impl_->loop == Impl::Loop::Ended) return false;
    impl_->jobs.push_back(std::move(job));
  }
  impl_->cv.notify_one();
  return true;
}

void App::request_exit(std::optional<int> code) {
  std::weak_ptr<Impl> weak = impl_;
  run_on_main([weak, code] {
    if (auto impl = weak.lock()) {
      App app(impl);
      impl->handle_exit_request(app, code);
    }
  });
}

void App::restart() {
  {
    std::lock_guard lock(impl_->m);
    impl_->restart_requested = true;
  }
  std::weak_ptr<Impl> weak = impl_;
  const bool delivered = run_on_main([weak] {
    if (auto impl = weak.lock()) {
      App app(impl);
      impl->handle_exit_request(app, kRestartExitCode);
    }
  });
  if (delivered) return;
  // The loop has ended and cleaned up after itself: start again now.
  std::function<void()> hook;
  {
    std::lock_guard lock(impl_->m);
    hook = impl_->restart_hook;
  }
  if (hook) call_guarded("restart hook", hook);
}

bool App::restart_requested() const {
  std::lock_guard lock(impl_->m);
  return impl_->restart_requested;
}

void App::set_restart_hook(std::function<void()> hook) {
  std::lock_guard lock(impl_->m);
  impl_->restart_hook = std::move(hook);
}

bool App::is_main_thread() const {
  std::lock_guard lock(impl_->m);
  return impl_->loop == Impl::Loop::Running && impl_->main_thread == std::this_thread::get_id();
}

}  // namespace shell
