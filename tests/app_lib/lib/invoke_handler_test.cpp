// The dispatcher: exact names, the three ways of answering, argument failures and one answer
// per call, over a small table of test commands.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "base/json/read.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/invoke_handler.hpp"

namespace {

namespace cmd = app_lib::lib::commands;
using command_test::call;
using command_test::text;
using nlohmann::json;

struct Counter {
  std::atomic<int> value{0};
};

struct Unregistered {
  int value = 0;
};

std::thread::id g_main_thread;

// Lets the test decide when a task's operation may finish.
std::shared_ptr<std::latch> g_release;

boost::asio::awaitable<std::string> awaited_echo(std::string text) { co_return "awaited " + text; }

// A handler that decodes and answers by itself.
void raw_handler(shell::Invoke call) {
  call.responder.resolve("raw " + std::get<json>(call.body).at("text").get<std::string>());
}

cmd::CommandTable test_table() {
  using cmd::Json;
  cmd::CommandTable t;
  t.add(cmd::sync(
      "resize_test",
      [](std::string id, std::uint16_t rows, std::uint16_t cols) { return fmt::format("{} {}x{}", id, rows, cols); },
      Json<std::string>{"sessionId"}, Json<std::uint16_t>{"rows"}, Json<std::uint16_t>{"cols"}));
  t.add(cmd::sync(
      "cancel_test", [](std::optional<std::string> reason) { return reason.value_or("explicit"); },
      Json<std::optional<std::string>>{"reason"}));
  t.add(cmd::sync(
      "window_test", [](cmd::CallingWindow w, bool) { return w.label; }, cmd::Window{}, Json<bool>{"active"}));
  t.add(cmd::sync(
      "count_test", [](std::shared_ptr<Counter> c) { return ++c->value; }, cmd::State<Counter>{"counter"}));
  t.add(cmd::sync(
      "state_order_test", [](std::shared_ptr<Unregistered>, std::string) {}, cmd::State<Unregistered>{"core"},
      Json<std::string>{"token"}));
  t.add(cmd::sync(
      "fail_test", []() -> std::expected<int, std::string> { return std::unexpected("The operation failed."); }));
  t.add(cmd::sync("throw_test", []() -> int { throw std::runtime_error("boom"); }));
  t.add(cmd::async(
      "blocking_test",
      [](std::string text) {
        EXPECT_NE(std::this_thread::get_id(), g_main_thread);
        if (g_release) g_release->wait();
        return "blocking " + text;
      },
      Json<std::string>{"text"}));
  t.add(cmd::async("awaited_test", &awaited_echo, Json<std::string>{"text"}));
  t.add(cmd::async("async_throw_test", [](std::string) -> int { throw std::runtime_error("boom"); },
                   Json<std::string>{"text"}));
  t.add(cmd::async("async_nothing_test", [] {}));
  t.add(cmd::delegated_sync("delegated_sync_test", &raw_handler, Json<std::string>{"text"}));
  t.add(cmd::delegated_async("delegated_async_test", &raw_handler, cmd::Window{}, Json<std::string>{"text"}));
  return t;
}

const cmd::CommandTable& table() {
  static const cmd::CommandTable t = test_table();
  return t;
}

shell::App make_app() {
  g_main_thread = std::this_thread::get_id();
  return command_test::make_app([](shell::Invoke c) { return app_lib::lib::dispatch(table(), std::move(c)); });
}

shell::InvokeResult await_answer(shell::App& app, std::string command, shell::InvokeBody body) {
  auto f = app.invoke("main", std::move(command), std::move(body));
  EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return f.get();
}

TEST(Dispatch, NamesMatchExactly) {
  shell::App app = make_app();
  EXPECT_EQ(text(call(app, "cancel_test")), "\"explicit\"");
  for (const char* name : {"Cancel_test", "cancel_test ", "cancel_tes", "cancel_test_", ""})
    EXPECT_EQ(text(call(app, name)), fmt::format("error: Command {} not found", name));
}

TEST(Dispatch, ProgramTableDeclinesUnknownNames) {
  shell::App app = command_test::make_app();
  EXPECT_EQ(text(call(app, "Get_os_account_name")), "error: Command Get_os_account_name not found");
  EXPECT_EQ(text(call(app, "get_os_account_name ")), "error: Command get_os_account_name  not found");
  shell::Invoke unknown{app, "no_such_command", json::object(), "main", "main", shell::Responder{}};
  EXPECT_FALSE(app_lib::lib::invoke_handler(std::move(unknown)));
}

TEST(Dispatch, ArgumentFailuresNameKeyCommandAndDetail) {
  shell::App app = make_app();
  EXPECT_EQ(text(call(app, "resize_test", json{{"sessionId", "a"}, {"rows", 24}, {"cols", 80}})), "\"a 24x80\"");
  EXPECT_EQ(text(call(app, "resize_test", json{{"sessionId", "a"}, {"rows", 70000}, {"cols", 80}})),
            "error: invalid args `rows` for command `resize_test`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(text(call(app, "resize_test", json{{"sessionId", "a"}, {"rows", -1}, {"cols", 80}})),
            "error: invalid args `rows` for command `resize_test`: invalid value: integer `-1`, expected u16");
  EXPECT_EQ(text(call(app, "resize_test", json{{"sessionId", "a"}, {"rows", 12.5}, {"cols", 80}})),
            "error: invalid args `rows` for command `resize_test`: invalid type: floating point `12.5`, expected u16");
  // The first failure ends the decoding: `cols` is never looked at.
  EXPECT_EQ(text(call(app, "resize_test", json{{"rows", "x"}})),
            "error: invalid args `sessionId` for command `resize_test`: command resize_test missing required key "
            "sessionId");
  EXPECT_EQ(text(call(app, "window_test", json{{"active", "yes"}})),
            "error: invalid args `active` for command `window_test`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(text(call(app, "cancel_test", json{{"reason", nullptr}})), "\"explicit\"");
  EXPECT_EQ(text(call(app, "cancel_test", std::vector<std::uint8_t>{1})),
            "error: invalid args `reason` for command `cancel_test`: command cancel_test expected a value for key "
            "reason but the IPC call used a bytes payload");
  EXPECT_EQ(text(call(app, "cancel_test", json::array({"why"}))), "\"explicit\"");
}

TEST(Dispatch, ContextArgumentsComeFromTheCall) {
  shell::App app = make_app();
  EXPECT_EQ(text(call(app, "window_test", json{{"active", true}, {"window", "main"}}, "display-2")), "\"display-2\"");
  // State: the managed object, whatever the JSON says; unmanaged state fails before later arguments.
  auto counter = std::make_shared<Counter>();
  app.manage(counter);
  EXPECT_EQ(text(call(app, "count_test", json{{"counter", 41}})), "1");
  EXPECT_EQ(counter->value.load(), 1);
  EXPECT_EQ(text(call(app, "state_order_test", json::object())),
            "error: state not managed for field `core` on command `state_order_test`. You must call `.manage()` "
            "before using this command");
}

TEST(Dispatch, OperationFailuresAreAnsweredAsTheirText) {
  shell::App app = make_app();
  EXPECT_EQ(text(call(app, "fail_test")), "error: The operation failed.");
  EXPECT_EQ(text(call(app, "throw_test")), "error: Command throw_test failed: boom");
}

TEST(Dispatch, AsyncCommandsAreAcceptedAtOnceAndAnsweredFromTheirTask) {
  shell::App app = make_app();
  g_release = std::make_shared<std::latch>(1);
  auto pending = app.invoke("main", "blocking_test", json{{"text", "x"}});
  // The dispatcher returned while the operation waits on the blocking pool.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  g_release->count_down();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(text(pending.get()), "\"blocking x\"");
  g_release.reset();

  EXPECT_EQ(text(await_answer(app, "awaited_test", json{{"text", "y"}})), "\"awaited y\"");
  EXPECT_EQ(text(await_answer(app, "async_nothing_test", json::object())), "null");
  EXPECT_EQ(text(await_answer(app, "async_throw_test", json{{"text", "y"}})),
            "error: Command async_throw_test failed: boom");
}

TEST(Dispatch, AsyncArgumentFailureArrivesAfterTheDispatcherReturned) {
  shell::App app = make_app();
  shell::Invoke missing{app, "awaited_test", json::object(), "main", "main", shell::Responder{}};
  EXPECT_TRUE(app_lib::lib::dispatch(table(), std::move(missing)));
  EXPECT_EQ(text(await_answer(app, "awaited_test", json::object())),
            "error: invalid args `text` for command `awaited_test`: command awaited_test missing required key text");
}

TEST(Dispatch, ManyAsyncCallsEachAnsweredOnce) {
  shell::App app = make_app();
  constexpr int kCalls = 64;
  std::atomic<int> answers{0};
  std::latch done(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    app.invoke("main", i % 2 ? "awaited_test" : "blocking_test", json{{"text", std::to_string(i)}},
               [&, i](shell::InvokeResult r) {
                 EXPECT_TRUE(r);
                 if (r) {
                   EXPECT_TRUE(r->get<std::string>().ends_with(" " + std::to_string(i)));
                 }
                 ++answers;
                 done.count_down();
               });
  }
  done.wait();
  EXPECT_EQ(answers.load(), kCalls);
}

TEST(Dispatch, DelegatedHandlersRunOnlyAfterTheRowDecodes) {
  shell::App app = make_app();
  EXPECT_EQ(text(call(app, "delegated_sync_test", json{{"text", "a"}})), "\"raw a\"");
  EXPECT_EQ(text(call(app, "delegated_sync_test", json{{"text", 1}})),
            "error: invalid args `text` for command `delegated_sync_test`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(text(await_answer(app, "delegated_async_test", json{{"text", "b"}})), "\"raw b\"");
  EXPECT_EQ(text(await_answer(app, "delegated_async_test", std::vector<std::uint8_t>{})),
            "error: invalid args `text` for command `delegated_async_test`: command delegated_async_test expected a "
            "value for key text but the IPC call used a bytes payload");
}

}  // namespace
