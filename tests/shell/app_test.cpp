#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "shell/app.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using shell::App;
using shell::InvokeResult;

// A small table: "main" may read window visibility and emit events; nothing else.
shell::Context test_context() {
  shell::Context ctx;
  ctx.config.product_name = "Test";
  ctx.config.identifier = "example.test.desktop";
  ctx.config.dev_url = *shell::parse_url("http://localhost:3012/index.html");
  ctx.package.name = "Test";
  ctx.package.version = *shell::parse_semver("1.2.3");
  ctx.config.plugins["deep-link"] = {{"desktop", {{"schemes", {"korvel-app"}}}}};
  for (const char* key : {"plugin:deep-link|get_current", "plugin:window|is_visible", "plugin:event|emit", "plugin:event|listen", "plugin:app|version",
                          "plugin:window|set_size"})
    ctx.access.allowed_commands[key].push_back({shell::Origin::Local, {"main"}, {}, std::nullopt});
  return ctx;
}

shell::WindowOptions window(std::string label, shell::WebviewUrl url = shell::WebviewUrl::app("index.html")) {
  shell::WindowOptions o;
  o.label = std::move(label);
  o.url = std::move(url);
  return o;
}

InvokeResult call(App& app, std::string_view label, std::string command, shell::InvokeBody body = json::object()) {
  auto f = app.invoke(label, std::move(command), std::move(body));
  EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  return f.get();
}

struct Widget {
  int value = 0;
};

TEST(ManagedState, ByTypeOnceWithExactErrorText) {
  App app(test_context());
  EXPECT_EQ(app.try_state<Widget>(), nullptr);
  auto missing = app.state<Widget>("companion_start");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "state not managed for field `state` on command `companion_start`. You must call `.manage()` before "
            "using this command");
  EXPECT_EQ(app.state<Widget>("x", "core").error().substr(0, 45), "state not managed for field `core` on command");

  auto first = std::make_shared<Widget>(Widget{1});
  EXPECT_TRUE(app.manage(first));
  EXPECT_FALSE(app.manage(std::make_shared<Widget>(Widget{2})));  // the first one stays
  EXPECT_EQ(app.try_state<Widget>()->value, 1);
  App copy = app;  // copies are the same application
  EXPECT_EQ(copy.state<Widget>("c").value().get(), first.get());
}

TEST(Windows, RecordsFocusAndPageKind) {
  App app(test_context());
  app.set_displays({{1, "A", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true}});
  auto main = app.create_window(window("main"));
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->own_page);
  EXPECT_TRUE(main->focused);
  EXPECT_EQ(main->position, (shell::Position{560, 240}));  // centred on the primary display

  EXPECT_FALSE(app.create_window(window("main")));
  EXPECT_FALSE(app.create_window(window("bad label")));

  auto dev = app.create_window(window("dev", shell::WebviewUrl::external("http://localhost:3012/x.html")));
  auto web = app.create_window(window("web", shell::WebviewUrl::external("https://example.com/")));
  auto other_port = app.create_window(window("p", shell::WebviewUrl::external("http://localhost:3013/")));
  EXPECT_TRUE(dev->own_page);
  EXPECT_FALSE(web->own_page);
  EXPECT_FALSE(other_port->own_page);
  EXPECT_FALSE(app.window("main")->focused);  // one focused window at a time
  EXPECT_EQ(app.window_labels(), (std::vector<std::string>{"main", "dev", "web", "p"}));

  EXPECT_TRUE(app.navigate("dev", shell::WebviewUrl::external("https://example.com/")));
  EXPECT_FALSE(app.window("dev")->own_page);
  EXPECT_TRUE(app.set_focus("main"));
  EXPECT_TRUE(app.window("main")->focused);
  EXPECT_FALSE(app.window("p")->focused);
  EXPECT_TRUE(app.close_window("p"));
  EXPECT_FALSE(app.close_window("p"));
  EXPECT_FALSE(app.window("p"));
}

TEST(Windows, StartupScriptSetsGlobalsThenScripts) {
  App app(test_context());
  auto o = window("setup");
  o.page_globals.push_back({"__KORVEL_OWNER__", ordered_json{{"label", "display-1"}, {"epoch", 3}}});
  o.initialization_scripts.push_back("init();");
  auto w = app.create_window(o);
  std::string script = shell::startup_script(*w);
  EXPECT_EQ(script,
            "Object.defineProperty(window, \"__KORVEL_OWNER__\", { value: {\"label\":\"display-1\",\"epoch\":3}, "
            "writable: true, configurable: true });\ninit();\n");
}

TEST(Displays, ListenersRunOnChangeOnly) {
  App app(test_context());
  int calls = 0;
  auto id = app.on_displays_changed([&](App&) { ++calls; });
  std::vector<shell::Display> list{{7, "A", {0, 0, 100, 100}, {0, 0, 100, 90}, 2.0, true},
                                   {8, "B", {100, 0, 100, 100}, {100, 0, 100, 100}, 1.0, false}};
  app.set_displays(list);
  app.set_displays(list);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(app.display_at({150, 50})->id, 8u);
  EXPECT_FALSE(app.display_at({250, 50}));
  EXPECT_EQ(app.primary_display()->id, 7u);
  app.unlisten(id);
  app.set_displays({});
  EXPECT_EQ(calls, 1);
}

TEST(Events, EveryPageRecordsWhatItReceived) {
  App app(test_context());
  app.create_window(window("main"));
  app.create_window(window("pin-1"));
  std::vector<shell::Event> heard;
  auto id = app.listen("tray-panel-open", [&](const shell::Event& e) { heard.push_back(e); });

  ordered_json payload{{"displayId", 1}, {"x", 1.5}, {"y", 0.0}, {"width", 10.0}, {"height", 20.0}};
  ASSERT_TRUE(app.emit("tray-panel-open", payload));
  ASSERT_TRUE(app.emit_to("pin-1", "korvel://owner-changed", ordered_json{{"b", 1}, {"a", 2}}));

  auto main_events = app.page_events("main");
  ASSERT_EQ(main_events.size(), 1u);
  EXPECT_EQ(main_events[0].name, "tray-panel-open");
  EXPECT_EQ(main_events[0].payload, R"({"displayId":1,"x":1.5,"y":0.0,"width":10.0,"height":20.0})");
  auto pin_events = app.page_events("pin-1");
  ASSERT_EQ(pin_events.size(), 2u);
  EXPECT_EQ(pin_events[1].payload, R"({"b":1,"a":2})");  // key order as built

  ASSERT_EQ(heard.size(), 1u);
  EXPECT_FALSE(heard[0].target);
  app.unlisten(id);
  app.emit("tray-panel-open", nullptr);
  EXPECT_EQ(heard.size(), 1u);

  EXPECT_FALSE(app.emit("bad name", nullptr));
  EXPECT_EQ(app.page_events("main").size(), 2u);  // the refused emit reached nobody

  ASSERT_TRUE(app.dispatch_dom_event("main", "korvel:presentation-delivery-failed", ordered_json{{"id", "p1"}}));
  ASSERT_EQ(app.page_dom_events("main").size(), 1u);
  EXPECT_EQ(app.page_dom_events("main")[0].detail, R"({"id":"p1"})");
  EXPECT_FALSE(app.dispatch_dom_event("nowhere", "x", nullptr));
}

TEST(Events, PageEmitReachesListenersAndPages) {
  App app(test_context());
  app.create_window(window("main"));
  app.create_window(window("setup"));
  std::optional<shell::Event> heard;
  app.listen("ping", [&](const shell::Event& e) { heard = e; });
  auto r = call(app, "main", "plugin:event|emit", json{{"event", "ping"}, {"payload", {{"n", 1}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, nullptr);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->source, "main");
  EXPECT_EQ(heard->json(), (json{{"n", 1}}));
  EXPECT_EQ(app.page_events("setup").size(), 1u);

  r = call(app, "main", "plugin:event|listen", json{{"event", "voice-state"}, {"handler", 4}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 4);
  EXPECT_EQ(app.window("main")->page_listens, (std::vector<std::string>{"voice-state"}));
}

// ---- the command bridge ----

class Bridge : public ::testing::Test {
 protected:
  Bridge() : app(test_context()) {
    app.create_window(window("main"));
    app.create_window(window("pin-1"));
    app.create_window(window("foreign", shell::WebviewUrl::external("https://example.com/")));
  }
  App app;
};

TEST_F(Bridge, UnknownCommandAnswersOnceWithNotFound) {
  int answers = 0;
  InvokeResult last;
  app.invoke("main", "get_version", json::object(), [&](InvokeResult r) {
    ++answers;
    last = std::move(r);
  });
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(last.error(), "Command get_version not found");

  int seen = 0;
  app.set_dispatcher([&](shell::Invoke call) {
    ++seen;
    return call.command == "known";
  });
  answers = 0;
  app.invoke("main", "Known ", json::object(), [&](InvokeResult r) {
    ++answers;
    last = std::move(r);
  });
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(last.error(), "Command Known  not found");
}

TEST_F(Bridge, DispatcherAnswersExactlyOnce) {
  app.set_dispatcher([](shell::Invoke call) {
    EXPECT_EQ(call.window_label, "pin-1");
    EXPECT_EQ(call.webview_label, "pin-1");
    EXPECT_EQ(std::get<json>(call.body), (json{{"a", 1}}));
    EXPECT_TRUE(call.responder.resolve(ordered_json{{"z", 1}, {"a", 2}}));
    EXPECT_FALSE(call.responder.reject("second answer"));
    return true;
  });
  int answers = 0;
  InvokeResult last;
  app.invoke("pin-1", "anything", json{{"a", 1}}, [&](InvokeResult r) {
    ++answers;
    last = std::move(r);
  });
  EXPECT_EQ(answers, 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->dump(), R"({"z":1,"a":2})");
}

TEST_F(Bridge, AnswerFromAnotherThread) {
  std::thread worker;
  app.set_dispatcher([&](shell::Invoke call) {
    worker = std::thread([responder = call.responder] { responder.resolve("late"); });
    return true;
  });
  auto f = app.invoke("main", "slow", json::object());
  worker.join();
  EXPECT_EQ(f.get().value(), "late");
}

TEST_F(Bridge, DroppedOrFailingCallStillAnswers) {
  app.set_dispatcher([](shell::Invoke call) {
    if (call.command == "throws") throw std::runtime_error("boom");
    return true;  // accepted, then dropped without an answer
  });
  EXPECT_EQ(call(app, "main", "drops").error(), "Command drops ended without an answer");
  EXPECT_EQ(call(app, "main", "throws").error(), "Command throws failed: boom");
}

TEST_F(Bridge, ContextArgumentsComeFromTheCall) {
  app.set_dispatcher([](shell::Invoke call) {
    auto s = call.app.state<Widget>(call.command, "widget");
    if (!s) return call.responder.reject(s.error()), true;
    call.responder.resolve((*s)->value);
    return true;
  });
  EXPECT_EQ(call(app, "main", "widget_value").error(),
            "state not managed for field `widget` on command `widget_value`. You must call `.manage()` before "
            "using this command");
  app.manage(std::make_shared<Widget>(Widget{9}));
  EXPECT_EQ(call(app, "main", "widget_value").value(), 9);
}

TEST_F(Bridge, ForeignPagesAndUnknownWindowsAreRefused) {
  bool dispatched = false;
  app.set_dispatcher([&](shell::Invoke) {
    dispatched = true;
    return false;
  });
  EXPECT_EQ(call(app, "foreign", "get_version").error(), "Command get_version not allowed by ACL");
  EXPECT_EQ(call(app, "foreign", "plugin:window|is_visible").error(),
            "Command plugin:window|is_visible not allowed by ACL");
  EXPECT_EQ(call(app, "ghost", "get_version").error(), "window `ghost` not found");
  EXPECT_FALSE(dispatched);
}

TEST_F(Bridge, PluginCallsFollowTheTable) {
  auto r = call(app, "main", "plugin:window|is_visible");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, true);
  EXPECT_EQ(call(app, "main", "plugin:window|is_visible", json{{"label", "ghost"}}).error(),
            "window `ghost` not found");
  EXPECT_EQ(call(app, "pin-1", "plugin:window|is_visible").error(),
            "Command plugin:window|is_visible not allowed by ACL");
  EXPECT_EQ(call(app, "main", "plugin:window|close").error(), "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(call(app, "main", "plugin:window|set_size").error(),
            "Command plugin:window|set_size is not supported by this shell");
  EXPECT_EQ(call(app, "main", "plugin:app|version").value(), "1.2.3");
}

TEST(Args, ReadersGiveTheBridgeTexts) {
  shell::InvokeBody obj = json{{"url", 5}, {"with", nullptr}};
  EXPECT_EQ(shell::required_string_arg(obj, "open_url", "url").error(),
            "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(shell::required_string_arg(obj, "open_url", "path").error(),
            "invalid args `path` for command `open_url`: command open_url missing required key path");
  EXPECT_EQ(shell::optional_string_arg(obj, "open_url", "with").value(), std::nullopt);
  shell::InvokeBody bytes = std::vector<std::uint8_t>{1, 2};
  EXPECT_EQ(shell::optional_string_arg(bytes, "open_url", "with").error(),
            "invalid args `with` for command `open_url`: command open_url expected a value for key with but the IPC "
            "call used a bytes payload");
  shell::InvokeBody array = json::array({"x"});
  EXPECT_EQ(shell::required_string_arg(array, "c", "k").error(),
            "invalid args `k` for command `c`: command c missing required key k");
  shell::InvokeBody text = json{{"k", "yes"}};
  EXPECT_EQ(shell::required_arg(text, "c", "k").value(), "yes");
}

// ---- the run loop ----

std::string kind_name(const shell::RunEvent& e) {
  switch (e.kind) {
    case shell::RunEvent::Kind::Ready: return "ready";
    case shell::RunEvent::Kind::ExitRequested: return e.code ? fmt::format("exit-requested:{}", *e.code) : "exit-requested";
    case shell::RunEvent::Kind::Exit: return fmt::format("exit:{}", e.code.value_or(-1));
  }
  return "?";
}

TEST(RunLoop, ExitWithoutCodeCanBeRefusedWithCodeNot) {
  App app(test_context());
  std::vector<std::string> seen;
  app.set_setup([&](App& a) -> std::expected<void, std::string> {
    seen.push_back("setup");
    EXPECT_TRUE(a.is_main_thread());
    a.request_exit();   // refused below
    a.request_exit(3);  // refusal ignored
    return {};
  });
  auto code = app.run([&](App&, shell::RunEvent& e) {
    seen.push_back(kind_name(e));
    if (e.kind == shell::RunEvent::Kind::ExitRequested) e.prevent_exit();
  });
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"setup", "ready", "exit-requested", "exit-requested:3", "exit:3"}));
  EXPECT_FALSE(app.run_on_main([] {}));
  EXPECT_FALSE(app.run());
}

TEST(RunLoop, LastWindowClosingRequestsExitWithoutCode) {
  App app(test_context());
  app.create_window(window("main"));
  int refused = 0;
  app.set_setup([](App& a) -> std::expected<void, std::string> {
    a.run_on_main([a]() mutable { a.close_window("main"); });
    return {};
  });
  auto code = app.run([&](App& a, shell::RunEvent& e) {
    if (e.kind != shell::RunEvent::Kind::ExitRequested) return;
    if (!e.code) {
      ++refused;
      e.prevent_exit();
      a.request_exit(0);
    }
  });
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(code.value(), 0);
}

TEST(RunLoop, UnrefusedExitWithoutCodeEndsWithZero) {
  App app(test_context());
  app.request_exit();
  EXPECT_EQ(app.run().value(), 0);
}

TEST(RunLoop, SetupFailureEndsBeforeReady) {
  App app(test_context());
  bool ready = false;
  app.set_setup([](App&) -> std::expected<void, std::string> { return std::unexpected(std::string("no tray")); });
  auto r = app.run([&](App&, shell::RunEvent&) { ready = true; });
  EXPECT_EQ(r.error(), "Failed to setup app: no tray");
  EXPECT_FALSE(ready);
}

TEST(RunLoop, JobsFromManyThreadsRunOnTheMainThread) {
  App app(test_context());
  constexpr int kThreads = 4, kJobs = 200;
  std::atomic<int> done{0};
  std::atomic<int> off_main{0};
  std::latch started(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, app]() mutable {
      started.arrive_and_wait();
      for (int i = 0; i < kJobs; ++i)
        app.run_on_main([&, app]() mutable {
          if (!app.is_main_thread()) ++off_main;
          if (++done == kThreads * kJobs) app.request_exit(7);
        });
    });
  app.run_on_main([] { throw std::runtime_error("a failing job does not end the loop"); });
  auto code = app.run();
  for (auto& t : threads) t.join();
  EXPECT_EQ(code.value(), 7);
  EXPECT_EQ(done.load(), kThreads * kJobs);
  EXPECT_EQ(off_main.load(), 0);
  EXPECT_FALSE(app.is_main_thread());
}

// ---- later launches and deep links ----

TEST(Launches, DeepLinksAndSecondInstance) {
  App app(test_context());
  app.create_window(window("main"));
  EXPECT_EQ(call(app, "main", "plugin:deep-link|get_current").value(), nullptr);
  EXPECT_TRUE(app.handle_deep_link_args({"korvel-desktop", "--flag", "korvel://owner-changed"}).empty());
  EXPECT_TRUE(app.page_events("main").empty());

  auto links = app.handle_deep_link_args({"korvel-desktop", "korvel-app://auth/callback?code=1", "KORVEL-APP://x"});
  EXPECT_EQ(links, (std::vector<std::string>{"korvel-app://auth/callback?code=1", "korvel-app://x"}));
  ASSERT_EQ(app.page_events("main").size(), 1u);
  EXPECT_EQ(app.page_events("main")[0].name, "deep-link://new-url");
  EXPECT_EQ(app.page_events("main")[0].payload, R"(["korvel-app://auth/callback?code=1","korvel-app://x"])");
  EXPECT_EQ(call(app, "main", "plugin:deep-link|get_current").value().size(), 2u);

  std::vector<std::string> got;
  bool on_main = false;
  app.set_second_instance_handler([&](App& a, const std::vector<std::string>& args, const std::string& cwd) {
    on_main = a.is_main_thread();
    got = args;
    got.push_back(cwd);
    a.request_exit(0);
  });
  std::thread other([app]() mutable { app.second_instance({"korvel-desktop"}, "/home/u"); });
  other.join();
  EXPECT_EQ(app.run().value(), 0);
  EXPECT_TRUE(on_main);
  EXPECT_EQ(got, (std::vector<std::string>{"korvel-desktop", "/home/u"}));
}

// ---- tray, dialogs and the opener ----

TEST(Tray, MenuModelAndEvents) {
  App app(test_context());
  auto item = [](std::string id, std::string text, shell::MenuItem::Kind kind = shell::MenuItem::Kind::Normal) {
    shell::MenuItem m;
    m.id = std::move(id);
    m.text = std::move(text);
    m.kind = kind;
    return m;
  };
  shell::TrayIcon tray;
  tray.id = "main";
  auto voices = item("voices", "Voice", shell::MenuItem::Kind::Submenu);
  voices.items = {item("voice-eve", "Eve")};
  tray.menu = {item("speak", "Speak replies", shell::MenuItem::Kind::Check), voices, item("quit", "Quit")};
  app.set_tray(tray);
  std::vector<std::string> chosen;
  app.on_menu_event([&](App&, const std::string& id) { chosen.push_back(id); });
  app.activate_menu_item("speak");
  app.activate_menu_item("voice-eve");
  EXPECT_EQ(chosen, (std::vector<std::string>{"speak", "voice-eve"}));
  EXPECT_TRUE(shell::find_menu_item(app.tray("main")->menu, "speak")->checked);
  EXPECT_TRUE(app.update_tray("main", [](shell::TrayIcon& t) { t.tooltip = "Korvel"; }));
  EXPECT_EQ(app.tray("main")->tooltip, "Korvel");
  std::vector<shell::TrayEvent::Button> clicks;
  app.on_tray_event([&](App&, const shell::TrayEvent& e) { clicks.push_back(e.button); });
  shell::TrayEvent click;
  click.id = "main";
  click.button = shell::TrayEvent::Button::Right;
  app.click_tray(click);
  EXPECT_EQ(clicks, (std::vector<shell::TrayEvent::Button>{shell::TrayEvent::Button::Right}));
  EXPECT_TRUE(app.remove_tray("main"));
  EXPECT_FALSE(app.tray("main"));
}

TEST(Dialogs, InjectedPickerAnswers) {
  App app(test_context());
  shell::DialogRequest req;
  req.kind = shell::DialogRequest::Kind::PickFolder;
  req.title = "Recordings";
  EXPECT_FALSE(app.pick(req));  // no picker: cancelled
  app.set_dialog_picker([](const shell::DialogRequest& r) -> std::optional<std::filesystem::path> {
    if (r.kind == shell::DialogRequest::Kind::PickFolder) return "/tmp/chosen";
    return std::nullopt;
  });
  EXPECT_EQ(app.pick(req), std::filesystem::path("/tmp/chosen"));
}

}  // namespace
