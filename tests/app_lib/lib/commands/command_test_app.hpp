#pragma once
// A headless application with the program's dispatcher and a few windows, for command tests.
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "base/json/text.hpp"
#include "app_lib/lib/invoke_handler.hpp"
#include "shell/app.hpp"

namespace command_test {

inline shell::Context test_context() {
  shell::Context ctx;
  ctx.config.product_name = "Test";
  ctx.config.identifier = "example.test.desktop";
  return ctx;
}

inline shell::App make_app(shell::CommandDispatcher dispatcher = &app_lib::lib::invoke_handler) {
  shell::App app(test_context());
  app.set_dispatcher(std::move(dispatcher));
  for (const char* label : {"main", "setup", "display-2", "pin-ab12"}) {
    shell::WindowOptions o;
    o.label = label;
    EXPECT_TRUE(app.create_window(o));
  }
  return app;
}

// A call that must be answered before invoke returns (synchronous commands).
inline shell::InvokeResult call(shell::App& app, std::string command, shell::InvokeBody body = nlohmann::json::object(),
                                std::string_view window = "main") {
  auto f = app.invoke(window, std::move(command), std::move(body));
  EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "answered after invoke returned";
  return f.get();
}

// The answer as the page reads it: the value's JSON text, or the error text.
inline std::string text(const shell::InvokeResult& r) {
  return r ? base::json::dump(*r) : "error: " + r.error();
}

}  // namespace command_test
