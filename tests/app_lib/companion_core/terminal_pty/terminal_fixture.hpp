#pragma once
// A headless application with the terminal sessions' state managed, and a log of the terminal
// events the pages received, in order.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/terminal_pty/terminal_pty.hpp"
#include "peers/wait.hpp"
#include "shell/app.hpp"

namespace terminal_test {

struct Received {
  std::string name;
  nlohmann::json payload;
};

class EventLog {
 public:
  explicit EventLog(shell::App& app) {
    for (const char* name : {"terminal_output", "terminal_error", "terminal_exit", "terminal_status"}) {
      app.listen(name, [this, n = std::string(name)](const shell::Event& e) {
        std::lock_guard lock(mutex_);
        events_.push_back({n, e.json()});
        cv_.notify_all();
      });
    }
  }
  std::vector<Received> snapshot() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits (up to 10 s) until the events satisfy `done`; fails the test on time-out.
  bool wait_for(const std::function<bool(const std::vector<Received>&)>& done) const {
    std::unique_lock lock(mutex_);
    bool ok = cv_.wait_for(lock, peers::kWaitTimeout, [&] { return done(events_); });
    EXPECT_TRUE(ok) << "events did not arrive";
    return ok;
  }
  // All output of a session so far, joined.
  static std::string output(const std::vector<Received>& events, const std::string& id) {
    std::string out;
    for (const auto& e : events)
      if (e.name == "terminal_output" && e.payload["session_id"] == id) out += e.payload["chunk"].get<std::string>();
    return out;
  }
  bool wait_for_output(const std::string& id, const std::string& needle) const {
    return wait_for([&](const auto& ev) { return output(ev, id).find(needle) != std::string::npos; });
  }
  static std::vector<Received> named(const std::vector<Received>& events, std::string_view name) {
    std::vector<Received> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(e);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Received> events_;
};

class TerminalTest : public ::testing::Test {
 protected:
  TerminalTest() : app(shell::Context{}), sessions(std::make_shared<app_lib::companion_core::terminal_pty::TerminalPty>()) {
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("PS1", "", 1);
    app.manage(sessions);
    log = std::make_unique<EventLog>(app);
  }
  ~TerminalTest() override {
    (void)app_lib::companion_core::terminal_pty::stop_all_sessions(app, *sessions);
    EXPECT_TRUE(sessions->wait_for_threads(std::chrono::seconds(10)));
  }

  app_lib::lib::TerminalCreateRequest request(std::string id, std::optional<std::string> command = std::nullopt) {
    app_lib::lib::TerminalCreateRequest r;
    r.session_id = std::move(id);
    r.command = std::move(command);
    return r;
  }

  shell::App app;
  std::shared_ptr<app_lib::companion_core::terminal_pty::TerminalPty> sessions;
  std::unique_ptr<EventLog> log;
};

}  // namespace terminal_test
