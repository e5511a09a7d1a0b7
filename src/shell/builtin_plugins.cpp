#include "shell/builtin_plugins.hpp"

#include "shell/acl.hpp"

namespace shell {
namespace {

using ojson = nlohmann::ordered_json;

ojson size_json(Size s) { return ojson{{"width", s.width}, {"height", s.height}}; }
ojson position_json(Position p) { return ojson{{"x", p.x}, {"y", p.y}}; }

ojson monitor_json(const Display& d) {
  return ojson{{"name", d.name},
               {"size", size_json({d.bounds.width, d.bounds.height})},
               {"position", position_json({d.bounds.x, d.bounds.y})},
               {"workArea",
                {{"position", position_json({d.work_area.x, d.work_area.y})},
                 {"size", size_json({d.work_area.width, d.work_area.height})}}},
               {"scaleFactor", d.scale_factor}};
}

ojson optional_monitor(const std::optional<Display>& d) { return d ? monitor_json(*d) : ojson(nullptr); }

// Answers `value` or the error of an argument reader.
template <class T, class F>
void with_arg(const PluginCall& call, std::expected<T, std::string> arg, F&& then) {
  if (!arg) {
    call.responder.reject(arg.error());
    return;
  }
  then(std::move(*arg));
}

// ---- app ----

Plugin app_plugin() {
  Plugin p;
  p.name = "app";
  p.commands["name"] = [](PluginCall c) { c.responder.resolve(c.app.package_info().name); };
  p.commands["version"] = [](PluginCall c) { c.responder.resolve(c.app.package_info().version.to_string()); };
  p.commands["identifier"] = [](PluginCall c) { c.responder.resolve(c.app.config().identifier); };
  p.commands["shell_version"] = [](PluginCall c) { c.responder.resolve(kShellVersion); };
  // Not an installed bundle: the program runs from its build.
  p.commands["bundle_type"] = [](PluginCall c) { c.responder.resolve(nullptr); };
  return p;
}

// ---- event ----

std::expected<std::optional<std::string>, std::string> target_label(const PluginCall& c) {
  auto t = optional_arg(c.body, c.operation, "target");
  if (!t) return std::unexpected(t.error());
  if (!*t) return std::optional<std::string>{};
  const auto& v = **t;
  if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
  if (v.is_object() && v.contains("label") && v["label"].is_string())
    return std::optional<std::string>(v["label"].get<std::string>());
  if (v.is_object() && v.value("kind", "") == "Any") return std::optional<std::string>{};
  return std::unexpected(fmt::format("invalid args `target` for command `{}`: invalid event target", c.operation));
}

void page_emit(PluginCall c, bool to_target) {
  auto event = required_string_arg(c.body, c.operation, "event");
  if (!event) return void(c.responder.reject(event.error()));
  std::optional<std::string> target;
  if (to_target) {
    auto t = target_label(c);
    if (!t) return void(c.responder.reject(t.error()));
    target = std::move(*t);
  }
  auto payload = optional_arg(c.body, c.operation, "payload");
  if (!payload) return void(c.responder.reject(payload.error()));
  ojson value = *payload ? ojson(**payload) : ojson(nullptr);
  auto r = c.app.emit_from_page(c.window_label, std::move(target), *event, value);
  if (!r) return void(c.responder.reject(r.error()));
  c.responder.resolve(nullptr);
}

Plugin event_plugin() {
  Plugin p;
  p.name = "event";
  p.commands["emit"] = [](PluginCall c) { page_emit(std::move(c), false); };
  p.commands["emit_to"] = [](PluginCall c) { page_emit(std::move(c), true); };
  p.commands["listen"] = [](PluginCall c) {
    with_arg(c, required_string_arg(c.body, c.operation, "event"), [&](std::string event) {
      if (!valid_event_name(event))
        return void(c.responder.reject("only alphanumeric, '-', '/', ':', '_' permitted for event names"));
      auto handler = optional_arg(c.body, c.operation, "handler");
      if (!handler) return void(c.responder.reject(handler.error()));
      c.app.update_window(c.window_label, [&](WindowRecord& w) { w.page_listens.push_back(event); });
      c.responder.resolve(*handler ? ojson(**handler) : ojson(nullptr));
    });
  };
  p.commands["unlisten"] = [](PluginCall c) {
    with_arg(c, required_string_arg(c.body, c.operation, "event"), [&](std::string event) {
      c.app.update_window(c.window_label, [&](WindowRecord& w) {
        auto it = std::find(w.page_listens.begin(), w.page_listens.end(), event);
        if (it != w.page_listens.end()) w.page_listens.erase(it);
      });
      c.responder.resolve(nullptr);
    });
  };
  return p;
}

// ---- window ----

// Runs `f` on the target window (the `label` argument, or the calling window).
template <class F>
void on_window(PluginCall& c, F&& f) {
  auto label = optional_string_arg(c.body, c.operation, "label");
  if (!label) return void(c.responder.reject(label.error()));
  std::string target = label->value_or(c.window_label);
  auto w = c.app.window(target);
  if (!w) return void(c.responder.reject(fmt::format("window `{}` not found", target)));
  f(*w);
}

void window_query(Plugin& p, const char* name, std::function<ojson(const WindowRecord&)> get) {
  p.commands[name] = [get](PluginCall c) { on_window(c, [&](const WindowRecord& w) { c.responder.resolve(get(w)); }); };
}

Plugin window_plugin() {
  Plugin p;
  p.name = "window";
  p.commands["get_all_windows"] = [](PluginCall c) {
    ojson out = ojson::array();
    for (const auto& l : c.app.window_labels()) out.push_back(l);
    c.responder.resolve(out);
  };
  window_query(p, "is_visible", [](const WindowRecord& w) { return w.visible; });
  window_query(p, "is_focused", [](const WindowRecord& w) { return w.focused; });
  window_query(p, "is_minimized", [](const WindowRecord& w) { return w.minimized; });
  window_query(p, "is_maximized", [](const WindowRecord& w) { return w.maximized; });
  window_query(p, "is_always_on_top", [](const WindowRecord& w) { return w.always_on_top; });
  window_query(p, "is_decorated", [](const WindowRecord& w) { return w.decorations; });
  window_query(p, "is_resizable", [](const WindowRecord& w) { return w.resizable; });
  window_query(p, "is_fullscreen", [](const WindowRecord&) { return false; });
  window_query(p, "is_closable", [](const WindowRecord&) { return true; });
  window_query(p, "is_enabled", [](const WindowRecord&) { return true; });
  window_query(p, "is_maximizable", [](const WindowRecord& w) { return w.resizable; });
  window_query(p, "is_minimizable", [](const WindowRecord&) { return true; });
  window_query(p, "title", [](const WindowRecord& w) { return ojson(w.title); });
  window_query(p, "inner_size", [](const WindowRecord& w) { return size_json(w.size); });
  window_query(p, "outer_size", [](const WindowRecord& w) { return size_json(w.size); });
  window_query(p, "inner_position", [](const WindowRecord& w) { return position_json(w.position); });
  window_query(p, "outer_position", [](const WindowRecord& w) { return position_json(w.position); });
  window_query(p, "theme", [](const WindowRecord&) { return ojson(nullptr); });
  p.commands["scale_factor"] = [](PluginCall c) {
    on_window(c, [&](const WindowRecord& w) {
      auto d = c.app.display_at(w.position);
      c.responder.resolve(d ? d->scale_factor : 1.0);
    });
  };
  p.commands["current_monitor"] = [](PluginCall c) {
    on_window(c, [&](const WindowRecord& w) { c.responder.resolve(optional_monitor(c.app.display_at(w.position))); });
  };
  p.commands["primary_monitor"] = [](PluginCall c) { c.responder.resolve(optional_monitor(c.app.primary_display())); };
  p.commands["available_monitors"] = [](PluginCall c) {
    ojson out = ojson::array();
    for (const auto& d : c.app.displays()) out.push_back(monitor_json(d));
    c.responder.resolve(out);
  };
  p.commands["monitor_from_point"] = [](PluginCall c) {
    auto x = required_arg(c.body, c.operation, "x");
    auto y = required_arg(c.body, c.operation, "y");
    if (!x) return void(c.responder.reject(x.error()));
    if (!y) return void(c.responder.reject(y.error()));
    if (!x->is_number() || !y->is_number())
      return void(c.responder.reject(
          fmt::format("invalid args `x` for command `{}`: expected numbers for x and y", c.operation)));
    c.responder.resolve(optional_monitor(c.app.display_at({x->get<double>(), y->get<double>()})));
  };
  p.commands["show"] = [](PluginCall c) {
    on_window(c, [&](const WindowRecord& w) {
      c.app.update_window(w.label, [](WindowRecord& r) {
        r.visible = true;
        r.minimized = false;
      });
      c.responder.resolve(nullptr);
    });
  };
  p.commands["close"] = [](PluginCall c) {
    on_window(c, [&](const WindowRecord& w) {
      c.app.close_window(w.label);
      c.responder.resolve(nullptr);
    });
  };
  p.commands["set_focus"] = [](PluginCall c) {
    on_window(c, [&](const WindowRecord& w) {
      c.app.set_focus(w.label);
      c.responder.resolve(nullptr);
    });
  };
  p.commands["minimize"] = [](PluginCall c) {
    on_window(c, [&](const WindowRecord& w) {
      c.app.update_window(w.label, [](WindowRecord& r) {
        r.minimized = true;
        r.focused = false;
      });
      c.responder.resolve(nullptr);
    });
  };
  auto toggle_maximize = [](PluginCall c) {
    on_window(c, [&](const WindowRecord& w) {
      c.app.update_window(w.label, [](WindowRecord& r) { r.maximized = !r.maximized; });
      c.responder.resolve(nullptr);
    });
  };
  p.commands["toggle_maximize"] = toggle_maximize;
  p.commands["internal_toggle_maximize"] = toggle_maximize;
  return p;
}

// ---- opener ----

Plugin opener_plugin() {
  Plugin p;
  p.name = "opener";
  p.commands["open_url"] = [](PluginCall c) {
    auto url = required_string_arg(c.body, c.operation, "url");
    if (!url) return void(c.responder.reject(url.error()));
    auto with = optional_string_arg(c.body, c.operation, "with");
    if (!with) return void(c.responder.reject(with.error()));
    if (!url_admitted(c.scope, *url, *with)) return void(c.responder.reject(url_refusal(*url, *with)));
    auto opened = c.app.open_url(*url, *with);
    if (!opened) return void(c.responder.reject(opened.error()));
    c.responder.resolve(nullptr);
  };
  return p;
}

// ---- deep links ----

Plugin deep_link_plugin() {
  Plugin p;
  p.name = "deep-link";
  p.commands["get_current"] = [](PluginCall c) {
    auto links = c.app.current_deep_links();
    if (!links) return void(c.responder.resolve(nullptr));
    ojson out = ojson::array();
    for (const auto& l : *links) out.push_back(l);
    c.responder.resolve(out);
  };
  return p;
}

// ---- program runner ----

Plugin shell_plugin() {
  Plugin p;
  p.name = "shell";
  // No program is in any scope, so every program is refused.
  p.commands["execute"] = [](PluginCall c) {
    auto program = required_string_arg(c.body, c.operation, "program");
    if (!program) return void(c.responder.reject(program.error()));
    c.responder.reject("Scoped command " + *program + " not found");
  };
  return p;
}

}  // namespace

std::vector<Plugin> builtin_plugins() {
  std::vector<Plugin> out;
  out.push_back(app_plugin());
  out.push_back(event_plugin());
  out.push_back(window_plugin());
  out.push_back(opener_plugin());
  out.push_back(deep_link_plugin());
  out.push_back(shell_plugin());
  return out;
}

}  // namespace shell
