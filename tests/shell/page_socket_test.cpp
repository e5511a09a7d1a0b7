// The page socket against a running shell loop on its own thread: calls through the bridge of
// the attached window, events in delivery order, bad lines, the line limit, slow readers, and the
// socket's privacy.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "peers/page_client.hpp"
#include "peers/temp_dir.hpp"
#include "shell/app.hpp"
#include "shell/page_socket.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using shell::PageSocket;

// The program's own commands are open to every window; the one plugin operation only to "main".
shell::Context page_test_context() {
  shell::Context ctx;
  ctx.config.product_name = "Test";
  ctx.config.identifier = "example.test.desktop";
  ctx.package.name = "Test";
  ctx.package.version = *shell::parse_semver("1.2.3");
  ctx.access.allowed_commands["plugin:app|version"].push_back({shell::Origin::Local, {"main"}, {}, std::nullopt});
  return ctx;
}

class PageSocketTest : public testing::Test {
 protected:
  PageSocketTest() : app_(page_test_context()) {
    app_.set_dispatcher([this](shell::Invoke call) { return dispatch(std::move(call)); });
    loop_ = std::thread([app = app_]() mutable { (void)app.run(); });
  }

  ~PageSocketTest() override {
    page_.reset();
    end_loop();
  }

  void start(PageSocket::Options options = {}) {
    auto page = PageSocket::start(app_, folder(), options);
    ASSERT_TRUE(page) << page.error();
    page_ = std::move(*page);
  }

  void end_loop() {
    if (!loop_.joinable()) return;
    app_.request_exit(0);
    loop_.join();
  }

  std::filesystem::path folder() const { return dir_ / "run"; }
  std::filesystem::path socket() const { return folder() / std::string(PageSocket::kSocketName); }

  // The test's commands: echo, fail, on_main, emit (count events to everyone, then answers) and
  // held (answered by the test through held()).
  bool dispatch(shell::Invoke call) {
    const json& args = std::get<json>(call.body);
    if (call.command == "echo") return call.responder.resolve(ordered_json(args)), true;
    if (call.command == "fail") return call.responder.reject("it failed"), true;
    if (call.command == "on_main") return call.responder.resolve(call.app.is_main_thread()), true;
    if (call.command == "emit") {
      for (int i = 0; i < args.value("count", 0); ++i) (void)call.app.emit("tick", ordered_json{{"n", i}});
      return call.responder.resolve(nullptr), true;
    }
    if (call.command == "held") {
      std::lock_guard lock(held_mutex_);
      held_ = call.responder;
      held_ready_.count_down();
      return true;
    }
    return false;
  }

  shell::Responder held() {
    held_ready_.wait();
    std::lock_guard lock(held_mutex_);
    return held_;
  }

  peers::TempDir dir_{"korvel-page"};
  shell::App app_;
  std::thread loop_;
  std::unique_ptr<PageSocket> page_;
  std::mutex held_mutex_;
  shell::Responder held_;
  std::latch held_ready_{1};
};

TEST_F(PageSocketTest, CallsGoThroughTheBridgeAsTheAttachedWindow) {
  start();
  peers::PageClient main(socket());
  // The first call attaches as "main", whose window the page socket opens (hidden, own page).
  EXPECT_EQ(main.call("echo", {{"a", {1, 2}}}), (json{{"id", 1}, {"ok", {{"a", {1, 2}}}}}));
  auto window = app_.window("main");
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->own_page);
  EXPECT_FALSE(window->visible);

  EXPECT_EQ(main.call("fail"), (json{{"id", 2}, {"error", "it failed"}}));
  EXPECT_EQ(main.call("nope"), (json{{"id", 3}, {"error", "Command nope not found"}}));
  EXPECT_EQ(main.call("on_main")["ok"], true);
  EXPECT_EQ(main.call("plugin:app|version")["ok"], "1.2.3");

  // Any id comes back as it was sent, the answer's keys in a fixed order.
  main.send_line(R"({"cmd":"echo","id":"a-1"})");
  EXPECT_EQ(main.read_line(), R"({"id":"a-1","ok":{}})");

  // Another window's page is held to that window's access.
  peers::PageClient other(socket());
  EXPECT_EQ(other.attach("other"), (json{{"attached", "other"}}));
  EXPECT_EQ(other.call("plugin:app|version"),
            (json{{"id", 1}, {"error", "Command plugin:app|version not allowed by ACL"}}));
  EXPECT_EQ(other.call("echo", {{"x", 1}})["ok"], (json{{"x", 1}}));
}

TEST_F(PageSocketTest, EventsReachTheAttachedPagesInDeliveryOrder) {
  start();
  peers::PageClient main(socket());
  peers::PageClient other(socket());
  ASSERT_EQ(main.attach("main"), (json{{"attached", "main"}}));
  ASSERT_EQ(other.attach("other"), (json{{"attached", "other"}}));
  const std::size_t before = app_.page_events("main").size();

  ASSERT_TRUE(app_.emit("to-all", 1));
  ASSERT_TRUE(app_.emit_to("other", "to-other", 2));
  ASSERT_TRUE(app_.emit_to("main", "to-main", ordered_json{{"b", 1}, {"a", 2}}));
  main.send_line(R"({"id":1,"cmd":"echo"})");
  EXPECT_EQ(main.read_line(), R"({"event":"to-all","payload":1})");
  EXPECT_EQ(main.read_line(), R"({"event":"to-main","payload":{"b":1,"a":2}})");
  EXPECT_EQ(main.read_line(), R"({"id":1,"ok":{}})");
  EXPECT_EQ(other.next_event(), (json{{"event", "to-all"}, {"payload", 1}}));
  EXPECT_EQ(other.next_event(), (json{{"event", "to-other"}, {"payload", 2}}));

  // Events a command emits come before its answer.
  EXPECT_EQ(main.call("emit", {{"count", 3}}, std::chrono::seconds(5)), (json{{"id", 1}, {"ok", nullptr}}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(main.next_event(), (json{{"event", "tick"}, {"payload", {{"n", i}}}}));
  EXPECT_EQ(other.next_event()["event"], "tick");  // nothing meant for "main" came in between

  // Emitters on several threads at once: the client gets exactly what the page recorded, in
  // the page's order.
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  std::vector<std::thread> emitters;
  std::latch go(kThreads);
  for (int t = 0; t < kThreads; ++t)
    emitters.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) (void)app_.emit("burst", ordered_json{{"t", t}, {"i", i}});
    });
  for (auto& e : emitters) e.join();
  auto recorded = app_.page_events("main");
  recorded.erase(recorded.begin(), recorded.begin() + static_cast<std::ptrdiff_t>(before + 5));
  ASSERT_EQ(recorded.size(), std::size_t{kThreads * kEach});
  for (const auto& r : recorded) EXPECT_EQ(main.next_event(), (json{{"event", r.name}, {"payload", r.json()}}));
}

TEST_F(PageSocketTest, AnAttachCanAskForTheWindowsGlobals) {
  shell::WindowOptions o;
  o.label = "display-7";
  o.initialization_scripts = {"window.__A__ = 1;", "window.__B__ = \"two\";"};
  ASSERT_TRUE(app_.create_window(std::move(o)));
  start();
  peers::PageClient page(socket());
  EXPECT_EQ(page.attach_with_scripts("display-7"),
            (json{{"attached", "display-7"}, {"scripts", {"window.__A__ = 1;", "window.__B__ = \"two\";"}}}));
}

TEST_F(PageSocketTest, BadLinesAreAnsweredAndTheConnectionStaysOpen) {
  start();
  peers::PageClient page(socket());
  ASSERT_EQ(page.attach("main"), (json{{"attached", "main"}}));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", R"({"id":null,"error":"malformed line: not a JSON object"})"},
      {"[1,2]", R"({"id":null,"error":"malformed line: not a JSON object"})"},
      {"{\"id\":1,\"cmd\":\"\xff\"}", R"({"id":null,"error":"malformed line: not a JSON object"})"},
      {"{\"id\":2,\"args\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       R"({"id":null,"error":"malformed line: recursion limit exceeded at line 1 column 142"})"},
      {R"({"id":7})", R"({"id":7,"error":"malformed line: expected either `cmd` or `attach`"})"},
      {R"({"id":8,"cmd":"echo","attach":"main"})", R"({"id":8,"error":"malformed line: expected either `cmd` or `attach`"})"},
      {R"({"id":9,"cmd":5})", R"({"id":9,"error":"malformed line: `cmd` must be a string"})"},
      {R"({"attach":"no spaces"})", R"({"id":null,"error":"malformed line: `attach` must be a window label"})"},
      {R"({"id":3,"attach":"other"})", R"({"id":3,"error":"already attached as window `main`"})"},
  };
  for (const auto& [line, answer] : cases) {
    page.send_line(line);
    EXPECT_EQ(page.read_line(), answer) << line;
  }
  // Blank lines get nothing; the next call is answered as usual.
  page.send_raw("\n  \r\n");
  page.send_line(R"({"id":10,"cmd":"echo","args":{"k":true}})");
  EXPECT_EQ(page.read_line(), R"({"id":10,"ok":{"k":true}})");
}

TEST_F(PageSocketTest, ALineOverTheLimitClosesOnlyThatConnection) {
  start();
  peers::PageClient flooder(socket());
  peers::PageClient bystander(socket());
  ASSERT_EQ(bystander.attach("main"), (json{{"attached", "main"}}));
  flooder.send_raw(std::string(16 * 1024 * 1024 + 1, 'x'));
  EXPECT_TRUE(flooder.wait_closed(std::chrono::seconds(20)));
  EXPECT_EQ(bystander.call("echo")["ok"], json::object());
}

TEST_F(PageSocketTest, TheLineLimitIsExact) {
  PageSocket::Options options;
  options.max_line = 100;
  start(options);
  // A call line padded to exactly the limit.
  const std::string head = R"({"id":1,"cmd":"echo","args":{"p":")";
  const std::string tail = "\"}}";
  const std::string padding(options.max_line - head.size() - tail.size(), 'p');
  const std::string fits = head + padding + tail;
  ASSERT_EQ(fits.size(), options.max_line);
  peers::PageClient page(socket());
  page.send_line(fits);
  EXPECT_EQ(page.read_line(), R"({"attached":"main"})");
  EXPECT_EQ(page.read_line(), R"({"id":1,"ok":{"p":")" + padding + "\"}}");
  page.send_line(fits + " ");
  EXPECT_TRUE(page.wait_closed());
}

TEST_F(PageSocketTest, AClientThatStopsReadingIsDroppedWithoutHoldingUpTheProgram) {
  PageSocket::Options options;
  options.max_queued_bytes = 64 * 1024;
  start(options);
  peers::PageClient stalled(socket());
  peers::PageClient reader(socket());
  ASSERT_EQ(stalled.attach("main"), (json{{"attached", "main"}}));
  ASSERT_EQ(reader.attach("main"), (json{{"attached", "main"}}));

  // Far more than the socket buffers and the queue hold. The emitter waits for the reading
  // client after each batch, so only the stalled one falls behind.
  const std::string filler(4096, 'f');
  constexpr int kBatches = 250;
  constexpr int kBatch = 8;
  for (int b = 0; b < kBatches; ++b) {
    for (int i = 0; i < kBatch; ++i) ASSERT_TRUE(app_.emit("big", ordered_json{{"n", b * kBatch + i}, {"f", filler}}));
    for (int i = 0; i < kBatch; ++i) ASSERT_EQ(reader.next_event()["payload"]["n"], b * kBatch + i);
  }
  // The stalled client gets what was already on its way, then the end.
  int got = 0;
  while (auto line = stalled.read_line()) ++got;
  EXPECT_LT(got, kBatches * kBatch);
  EXPECT_EQ(reader.call("echo")["ok"], json::object());
}

TEST_F(PageSocketTest, AnswersOutliveTheirClientsAndTheProgramsEnd) {
  start();
  {
    // A client that finished sending still gets its answer, then the end.
    peers::PageClient page(socket());
    page.send_line(R"({"id":1,"cmd":"held"})");
    page.close_write();
    auto responder = held();
    EXPECT_TRUE(responder.resolve("late"));
    EXPECT_EQ(page.read_line(), R"({"attached":"main"})");
    EXPECT_EQ(page.read_line(), R"({"id":1,"ok":"late"})");
    EXPECT_TRUE(page.wait_closed());
  }
  peers::PageClient page(socket());
  ASSERT_EQ(page.attach("main"), (json{{"attached", "main"}}));
  end_loop();
  EXPECT_EQ(page.call("echo"), (json{{"id", 1}, {"error", "the program is shutting down"}}));
  page_.reset();
  EXPECT_TRUE(page.wait_closed());
}

TEST_F(PageSocketTest, TheSocketIsPrivateSingleAndRemovedAtTheEnd) {
  start();
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A live socket is not taken over.
  EXPECT_FALSE(PageSocket::start(app_, folder()));
  page_.reset();
  EXPECT_FALSE(std::filesystem::exists(socket()));

  // A folder others can enter is refused.
  std::filesystem::permissions(folder(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  auto open = PageSocket::start(app_, folder());
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().find("is not a private folder of this user"), std::string::npos) << open.error();
}

// A process of the same user that does not hold the capability (an agent that inherited the
// runtime folder's path) is refused before anything reaches the shell, however it words its line;
// the user's own client, which reads the private capability file, is served.
TEST_F(PageSocketTest, AClientWithoutTheCapabilityIsRefused) {
  start();
  const auto key = folder() / std::string(PageSocket::kCapabilityName);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string capability;
  std::getline(std::ifstream(key), capability);
  EXPECT_EQ(capability.size(), 64u);

  const std::string refusal = std::string(PageSocket::kNoCapability);
  struct Case {
    const char* name;
    std::string line;
    json answer;
  };
  std::string wrong = capability;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  const std::vector<Case> cases = {
      {"a call", R"({"id":1,"cmd":"set_desktop_input_consent","args":{"granted":true}})", {{"id", 1}, {"error", refusal}}},
      {"an attach", R"({"attach":"main"})", {{"id", nullptr}, {"error", refusal}}},
      {"a wrong capability", json{{"id", 2}, {"cmd", "echo"}, {"capability", wrong}}.dump(), {{"id", 2}, {"error", refusal}}},
      {"a shorter one", json{{"capability", capability.substr(1)}}.dump(), {{"id", nullptr}, {"error", refusal}}},
      {"a malformed line", "not json", {{"id", nullptr}, {"error", refusal}}},
  };
  for (const auto& c : cases) {
    peers::PageClient agent(socket(), peers::PageClient::Capability::none);
    // The right capability after the refused line is too late: it is never read.
    agent.send_raw(c.line + "\n" + json{{"id", 9}, {"cmd", "echo"}, {"capability", capability}}.dump() + "\n");
    EXPECT_EQ(agent.read_json(), c.answer) << c.name;
    EXPECT_TRUE(agent.wait_closed()) << c.name;
  }
  EXPECT_FALSE(app_.window("main"));  // nothing of the refused clients reached the shell

  // The capability on the first line, alone or beside the call.
  peers::PageClient user(socket());
  EXPECT_EQ(user.call("echo", {{"a", 1}}), (json{{"id", 1}, {"ok", {{"a", 1}}}}));
  peers::PageClient beside(socket(), peers::PageClient::Capability::none);
  beside.send_json({{"id", 5}, {"cmd", "echo"}, {"args", {{"b", 2}}}, {"capability", capability}});
  EXPECT_EQ(beside.read_json(), (json{{"attached", "main"}}));
  EXPECT_EQ(beside.read_json(), (json{{"id", 5}, {"ok", {{"b", 2}}}}));

  // A new start makes a new capability; the end takes the file with it.
  page_.reset();
  EXPECT_FALSE(std::filesystem::exists(key));
  auto again = PageSocket::start(app_, folder());
  ASSERT_TRUE(again) << again.error();
  std::string next;
  std::getline(std::ifstream(key), next);
  EXPECT_NE(next, capability);
}

// Root can act as another user: a client of another uid is refused even where the folder and
// the socket would let it in.
TEST_F(PageSocketTest, AClientOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  start();
  for (const auto& path : {dir_.path(), folder()})
    std::filesystem::permissions(path, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  std::filesystem::permissions(socket(), std::filesystem::perms::all, std::filesystem::perm_options::replace);
  const std::string path = socket().string();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit 0: connected and then closed by the server without a byte; anything else fails.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    const char line[] = "{\"id\":1,\"cmd\":\"echo\"}\n";
    (void)::send(fd, line, sizeof line - 1, MSG_NOSIGNAL);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(app_.window("main"));  // nothing of the refused client reached the shell
}

}  // namespace

namespace {

TEST_F(PageSocketTest, ARendererClientReportsItsPagesFailuresAndHearsItsReloads) {
  start();
  std::mutex m;
  std::vector<shell::PageFailure> failures;
  (void)app_.on_page_failure("display-1", [&](shell::App& app, const std::string& label, const shell::PageFailure& f) {
    EXPECT_TRUE(app.is_main_thread());
    EXPECT_EQ(label, "display-1");
    std::lock_guard lock(m);
    failures.push_back(f);
  });
  auto count = [&] {
    std::lock_guard lock(m);
    return failures.size();
  };

  peers::PageClient renderer(socket());
  peers::PageClient tool(socket());
  tool.send_json({{"failed", {{"kind", 1}}}});
  EXPECT_EQ(tool.read_json(), (json{{"id", nullptr}, {"error", "this client is not attached to a window"}}));
  renderer.send_json({{"attach", "display-1"}, {"renderer", true}});
  ASSERT_EQ(renderer.read_json(), (json{{"attached", "display-1"}}));
  ASSERT_EQ(tool.attach("display-1"), (json{{"attached", "display-1"}}));

  // A report: members that are no integers were not read.
  renderer.send_json({{"failed", {{"kind", 2}, {"reason", "hung"}, {"exit", -1}}}});
  peers::wait_until([&] { return count() == 1; }, "the reported failure");
  EXPECT_EQ(failures[0], (shell::PageFailure{2, std::nullopt, -1}));

  ASSERT_TRUE(app_.reload("display-1"));
  EXPECT_EQ(renderer.read_json(), (json{{"reloaded", "display-1"}}));
  EXPECT_EQ(app_.window("display-1")->reloads, 1u);
  EXPECT_EQ(app_.reload("nowhere").error(), "window `nowhere` not found");

  // A tool that goes is no failure; the renderer that goes is its renderer's exit.
  tool.close_write();
  ASSERT_TRUE(tool.wait_closed());
  EXPECT_EQ(renderer.call("echo", {{"n", 1}})["ok"], (json{{"n", 1}}));
  renderer.close_write();
  ASSERT_TRUE(renderer.wait_closed());
  peers::wait_until([&] { return count() == 2; }, "the renderer's exit");
  EXPECT_EQ(failures[1], (shell::PageFailure{1, std::nullopt, std::nullopt}));
  EXPECT_EQ(count(), 2u);
}

}  // namespace
