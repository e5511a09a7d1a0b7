#pragma once
// Small fixtures for the tests of the owner, window-role and first-run modules: an application
// on the headless shell with a main-thread loop, and a dispatcher over a table of commands.
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shell/app.hpp"

namespace owner_test {

inline shell::Context test_context() {
  shell::Context ctx;
  ctx.config.product_name = "Test";
  ctx.config.identifier = "example.test.desktop";
  ctx.config.dev_url = *shell::parse_url("http://localhost:3012/index.html");
  ctx.package.name = "Test";
  ctx.package.version = *shell::parse_semver("1.2.3");
  return ctx;
}

inline shell::Display display(std::uint32_t id, shell::Rect bounds, shell::Rect work, double scale, bool primary) {
  shell::Display d;
  d.id = id;
  d.name = "\\\\.\\DISPLAY" + std::to_string(id);
  d.bounds = bounds;
  d.work_area = work;
  d.scale_factor = scale;
  d.primary = primary;
  return d;
}

inline shell::WindowOptions window(std::string label, shell::Position at = {0, 0}, shell::Size size = {800, 600}) {
  shell::WindowOptions o;
  o.label = std::move(label);
  o.url = shell::WebviewUrl::app("index-desktop.html");
  o.position = at;
  o.size = size;
  o.focused = false;
  return o;
}

using Command = void (*)(shell::Invoke);

// Installs a dispatcher that knows exactly the given commands.
inline void dispatch(shell::App& app, std::map<std::string, Command> commands) {
  app.set_dispatcher([commands = std::move(commands)](shell::Invoke call) {
    auto it = commands.find(call.command);
    if (it == commands.end()) return false;
    it->second(std::move(call));
    return true;
  });
}

inline shell::InvokeResult call(shell::App& app, std::string_view label, std::string command,
                                shell::InvokeBody body = nlohmann::json::object()) {
  auto f = app.invoke(label, std::move(command), std::move(body));
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return std::unexpected(std::string("no answer"));
  }
  return f.get();
}

inline std::string text(const shell::InvokeResult& r) { return r ? r->dump() : "error: " + r.error(); }

// The shell's main-thread loop on a thread of its own for the duration of a test.
class MainLoop {
 public:
  explicit MainLoop(shell::App app) : app_(std::move(app)), thread_([this] { (void)app_.run(); }) {}
  ~MainLoop() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    app_.request_exit(0);
    thread_.join();
  }

 private:
  shell::App app_;
  std::thread thread_;
};

}  // namespace owner_test
