// The companion through the dispatcher: start, the run against the loopback service, its
// receiver, the hooks, and the shut-down; and the lifecycle's waits on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/test_loop.hpp"
#include "base/net/http.hpp"
#include "app_lib/companion_core/companion_runtime.hpp"
#include "app_lib/companion_core/companion_services.hpp"
#include "app_lib/companion_core/lifecycle.hpp"
#include "app_lib/companion_core/message_router/fakes.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"
#include "peers/test_server.hpp"
#include "platform/known_folders.hpp"
#include "re2/re2.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace cc = app_lib::companion_core;
namespace rt = app_lib::companion_core::companion_runtime;
namespace lc = app_lib::companion_core::lifecycle;
using command_test::text;

// A runner whose records the test may read while the run works.
class SharedRunner : public router_fakes::FakeRunner {
 public:
  std::mutex mutex;
  std::vector<json> seen_starts;
  std::vector<std::string> log;  // lifecycle calls in order

  void note(std::string what) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(what));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex);
    return log;
  }
  boost::asio::awaitable<void> handle_execution_start(json payload) override {
    std::lock_guard lock(mutex);
    seen_starts.push_back(std::move(payload));
    co_return;
  }
  boost::asio::awaitable<void> shutdown_runners() override {
    // The broker is closed before the runners go.
    note(broker->is_closed() ? "shutdown_runners(questions closed)" : "shutdown_runners(questions open)");
    co_return;
  }
  void start_background() override { note("start_background"); }
  boost::asio::awaitable<void> shutdown_registry() override {
    note("shutdown_registry");
    co_return;
  }
  std::size_t start_count() {
    std::lock_guard lock(mutex);
    return seen_starts.size();
  }
};

class SharedNeighbours : public router_fakes::FakeNeighbours {
 public:
  std::atomic<int> refreshes{0};
  std::atomic<int> stops{0};
  void refresh_runtimes(std::string, std::string, bool, bool, std::optional<std::string>) override { ++refreshes; }
  boost::asio::awaitable<void> stop_watchers() override {
    ++stops;
    co_return;
  }
  std::atomic<int> session_stops{0};
  boost::asio::awaitable<void> stop_direct_sessions() override {
    ++session_stops;
    co_return;
  }
};

// The run's memory capture and exact close, noting their lifecycle calls in the runner's list.
class NotingCapture : public rt::MemoryCaptureWorker {
 public:
  explicit NotingCapture(std::shared_ptr<SharedRunner> runner) : runner_(std::move(runner)) {}
  void start() override { runner_->note("capture start"); }
  boost::asio::awaitable<void> shutdown() override {
    runner_->note("capture shutdown");
    co_return;
  }

 private:
  std::shared_ptr<SharedRunner> runner_;
};

class NotingExactClose : public rt::ExactCloseService {
 public:
  void install(cc::cli_runner::AgentRunner& runner) override { runner_ = dynamic_cast<SharedRunner*>(&runner); }
  void start_worker(std::shared_ptr<cc::cli_runner::AgentRunner>) override { runner_->note("exact close start"); }
  boost::asio::awaitable<void> shutdown_worker() override {
    runner_->note("exact close shutdown");
    co_return;
  }
  boost::asio::awaitable<void> run_claimed_checkpoint_closes(cc::cli_runner::AgentRunner&) override {
    runner_->note("checkpoint closes");
    co_return;
  }

 private:
  SharedRunner* runner_ = nullptr;
};

class TestServices : public rt::RunServices {
 public:
  explicit TestServices(std::filesystem::path root) : root_(std::move(root)) {}

  std::optional<std::string> resource_error;
  std::optional<std::string> bridge_error;
  bool bridge_throws = false;
  std::atomic<int> runners_built{0};
  std::atomic<int> refresh_tasks{0};
  std::atomic<int> lent{0};
  std::atomic<int> taken_back{0};
  bool with_capture = false;
  std::shared_ptr<SharedRunner> last_runner;
  std::shared_ptr<SharedNeighbours> last_neighbours;
  std::mutex mutex;

  std::expected<std::filesystem::path, std::string> resource_dir() override {
    if (resource_error) return std::unexpected(*resource_error);
    return root_;
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() override { return root_ / "data"; }
  std::shared_ptr<cc::presentation_delivery::PresentationDeliveryRegistry> presentation_registry() override {
    return nullptr;
  }
  std::shared_ptr<cc::ws_client::PresentationLink> presentation_link() override { return nullptr; }
  void start_coding_app_handoff() override {}
  std::expected<std::shared_ptr<cc::cli_runner::AgentRunner>, std::string> build_agent_runner(
      const cc::ws_client::sender::WsSender&, const rt::BridgeInputs&) override {
    if (bridge_error) return std::unexpected(*bridge_error);
    if (bridge_throws) throw std::runtime_error("bridge blew up");
    auto runner = std::make_shared<SharedRunner>();
    {
      std::lock_guard lock(mutex);
      last_runner = runner;
    }
    ++runners_built;
    return runner;
  }
  std::expected<std::shared_ptr<rt::MemoryCaptureWorker>, std::string> build_memory_capture(
      const std::filesystem::path&, const std::string&, const std::string&,
      std::shared_ptr<cc::cli_runner::AgentRunner> runner) override {
    if (with_capture) return std::make_shared<NotingCapture>(std::dynamic_pointer_cast<SharedRunner>(runner));
    return std::unexpected(std::string("no memory service here"));
  }
  void lend_polish_host_paths(std::string, std::string) override { ++lent; }
  void take_back_polish_host_paths() override { ++taken_back; }
  void start_browser_bridge() override {}
  void record_browser_extension_app() override {}
  std::shared_ptr<cc::message_router::Neighbours> router_neighbours(
      const cc::ws_client::sender::WsSender&, std::shared_ptr<cc::cli_runner::AgentRunner>, const std::string&,
      const std::string&) override {
    auto n = std::make_shared<SharedNeighbours>();
    std::lock_guard lock(mutex);
    last_neighbours = n;
    return n;
  }
  boost::asio::awaitable<void> runtime_refresh_task(std::string, std::string, cc::ws_client::sender::WsSender) override {
    ++refresh_tasks;
    co_return;
  }
  void reset_event_receiver_tables() override {}
  std::uint16_t receiver_port() override { return 0; }

  std::shared_ptr<SharedRunner> runner() {
    std::lock_guard lock(mutex);
    return last_runner;
  }
  std::shared_ptr<SharedNeighbours> neighbours() {
    std::lock_guard lock(mutex);
    return last_neighbours;
  }

 private:
  std::filesystem::path root_;
};

std::expected<base::net::Response, std::string> get(const std::string& url) {
  auto r = base::async::default_runtime().block_on(base::net::request("GET", url));
  if (!r) return std::unexpected(std::string("request failed"));
  return *r;
}

template <class P>
void wait_until(P done, std::chrono::milliseconds limit = peers::kWaitTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw peers::WaitTimeout("condition not reached");
    std::this_thread::sleep_for(2ms);
  }
}

class CompanionTest : public ::testing::Test {
 protected:
  CompanionTest()
      : folders(platform::KnownFolders::Env{{"HOME", temp.path().string()}}),
        services(std::make_shared<TestServices>(temp.path())),
        app(command_test::make_app()) {
    cc::CompanionCore::Options options;
    options.services = services;
    options.folders = &folders;
    options.read_token = [this](const shell::App&) -> std::expected<std::optional<std::string>, std::string> {
      std::lock_guard lock(token_mutex);
      if (token_error) return std::unexpected(*token_error);
      return stored_token;
    };
    options.exact_close = [this](const std::expected<std::filesystem::path, std::string>&, const std::string&,
                                 const std::string&) -> std::shared_ptr<rt::ExactCloseService> {
      if (!with_exact_close) return nullptr;
      return std::make_shared<NotingExactClose>();
    };
    core = std::make_shared<cc::CompanionCore>(std::move(options));
    app.manage(core);
  }

  ~CompanionTest() override {
    // Leave no run behind for the next test.
    auto stopped = app.invoke("main", "companion_stop", json::object());
    stopped.wait_for(10s);
    // The slot's handle and the managed core hold each other; the program keeps both for its life.
    base::async::default_runtime().block_on([](cc::CompanionHandleSlot& slot) -> boost::asio::awaitable<void> {
      auto locking = slot.mutex.lock();
      auto guard = co_await std::move(locking);
      slot.app.reset();
    }(*core->handle));
  }

  void set_token(std::optional<std::string> t) {
    std::lock_guard lock(token_mutex);
    stored_token = std::move(t);
  }

  std::string invoke(std::string command, json body = json::object()) {
    auto f = app.invoke("main", std::move(command), std::move(body));
    if (f.wait_for(40s) != std::future_status::ready) return "no answer";
    return text(f.get());
  }

  std::string start(const std::string& token, const std::string& api_url) {
    return invoke("companion_start", json{{"token", token}, {"apiUrl", api_url}});
  }

  bool running() {
    return base::async::default_runtime().block_on([](cc::CompanionCore& c) -> boost::asio::awaitable<bool> {
      auto locking = c.state->mutex.lock();
      auto guard = co_await std::move(locking);
      co_return c.state->state.running;
    }(*core));
  }

  // The receiver's port, from its listening record.
  std::uint16_t receiver_port() {
    std::uint16_t port = 0;
    wait_until([&] {
      for (const auto& r : logs.records()) {
        int p = 0;
        if (RE2::FullMatch(r.message, R"(Event receiver listening on 127\.0\.0\.1:(\d+))", &p)) port = p;
      }
      return port != 0;
    });
    return port;
  }

  // The service's API address whose companion address is the test server's.
  std::string api_url() { return server.http_url(""); }

  peers::TempDir temp;
  platform::KnownFolders folders;
  std::shared_ptr<TestServices> services;
  shell::App app;
  std::shared_ptr<cc::CompanionCore> core;
  std::mutex token_mutex;
  std::optional<std::string> stored_token = "tok-1";
  std::atomic<bool> with_exact_close{false};
  std::optional<std::string> token_error;
  peers::LogCapture logs;
  peers::TestServer server;
};

TEST_F(CompanionTest, StartedCompanionLinksRoutesServesAndStopsInOrder) {
  ASSERT_EQ(start("tok-1", api_url()), "null");
  auto conn = server.wait_for_connection();
  EXPECT_EQ(conn->request().header("authorization"), "Bearer tok-1");
  json hello = conn->wait_for_json();
  EXPECT_EQ(hello["type"], "companion.connected");
  EXPECT_EQ(hello["data"]["active_execution_ids"], json::array());
  // The hello names the port the receiver took (the system's pick here).
  EXPECT_EQ(hello["data"]["event_port"], receiver_port());

  // The connected hook refreshed the runtimes; the git frame was not announced yet.
  wait_until([&] { return services->neighbours() && services->neighbours()->refreshes == 1; });

  // Frames reach the router and its arms.
  conn->send_json({{"type", "execution.start"}, {"data", {{"execution_id", "ex-1"}, {"session_id", "s-1"}}}});
  wait_until([&] { return services->runner()->start_count() == 1; });
  conn->send_text(R"({"type":"ping"})");
  EXPECT_EQ(conn->wait_for_frame(), R"({"type":"pong"})");

  // The receiver answers on its port.
  auto port = receiver_port();
  auto health = get(fmt::format("http://127.0.0.1:{}/health", port));
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->status, 200);

  EXPECT_EQ(invoke("companion_stop"), "null");
  EXPECT_FALSE(running());
  EXPECT_EQ(logs.count("Companion shutdown signal sent"), 1);
  // Stop hook first (questions closed before the runners), then the teardown's own pass.
  auto calls = services->runner()->calls();
  EXPECT_EQ(calls, (std::vector<std::string>{"start_background", "shutdown_runners(questions closed)",
                                             "shutdown_runners(questions closed)"}));
  EXPECT_EQ(services->neighbours()->stops, 1);
  EXPECT_EQ(services->neighbours()->session_stops, 1);
  EXPECT_EQ(services->lent, 1);
  EXPECT_EQ(services->taken_back, 1);
  // "Companion stopped" is the run's last record.
  std::string last;
  for (const auto& r : logs.records())
    if (r.target == rt::kTarget) last = r.message;
  EXPECT_EQ(last, "Companion stopped");
  // The receiver's port is released.
  EXPECT_FALSE(get(fmt::format("http://127.0.0.1:{}/health", port)));

  // A second stop finds nothing to signal and logs nothing.
  EXPECT_EQ(invoke("companion_stop"), "null");
  EXPECT_EQ(logs.count("Companion shutdown signal sent"), 1);
}

TEST_F(CompanionTest, SameAccountAndAddressIsANoOpAnotherAddressRestarts) {
  ASSERT_EQ(start("tok-1", api_url()), "null");
  auto first = server.wait_for_connection();
  first->wait_for_json();
  ASSERT_EQ(start("tok-1", api_url()), "null");
  EXPECT_EQ(services->runners_built, 1);

  peers::TestServer other;
  ASSERT_EQ(start("tok-1", other.http_url("")), "null");
  EXPECT_EQ(first->wait_for_close().code, 1000);
  auto second = other.wait_for_connection();
  EXPECT_EQ(second->wait_for_json()["type"], "companion.connected");
  EXPECT_EQ(services->runners_built, 2);
  EXPECT_EQ(invoke("companion_stop"), "null");
}

TEST_F(CompanionTest, AccountGuardsRefuseOtherTokens) {
  EXPECT_EQ(start("tok-2", api_url()), "error: Companion start cancelled because the signed-in account changed");
  set_token(std::nullopt);
  EXPECT_EQ(start("tok-1", api_url()), "error: Companion start cancelled because the signed-in account changed");
  {
    std::lock_guard lock(token_mutex);
    token_error = "credential store unavailable";
  }
  EXPECT_EQ(start("tok-1", api_url()), "error: credential store unavailable");
  EXPECT_EQ(services->runners_built, 0);

  {
    std::lock_guard lock(token_mutex);
    token_error.reset();
  }
  set_token("tok-1");
  ASSERT_EQ(start("tok-1", api_url()), "null");
  auto conn = server.wait_for_connection();
  conn->wait_for_json();
  // A restart for another account leaves the running companion alone.
  EXPECT_EQ(invoke("companion_restart", json{{"token", "tok-9"}, {"apiUrl", api_url()}}),
            "error: Companion restart cancelled because the signed-in account changed");
  EXPECT_TRUE(running());
  EXPECT_TRUE(conn->is_open());
  // A restart for the same account stops and starts again.
  EXPECT_EQ(invoke("companion_restart", json{{"token", "tok-1"}, {"apiUrl", api_url()}}), "null");
  EXPECT_EQ(conn->wait_for_close().code, 1000);
  server.wait_for_connection()->wait_for_json();
  EXPECT_EQ(services->runners_built, 2);
}

TEST_F(CompanionTest, EarlyExitsLeaveTheCompanionStopped) {
  services->resource_error = "no resource folder";
  ASSERT_EQ(start("tok-1", api_url()), "null");
  wait_until([&] { return !running(); });
  EXPECT_TRUE(logs.has(base::log::Level::Error, rt::kTarget, "resource_dir failed: no resource folder"));

  services->resource_error.reset();
  services->bridge_error = "bridge script missing";
  ASSERT_EQ(start("tok-1", api_url()), "null");
  wait_until([&] { return !running(); });
  EXPECT_TRUE(logs.has(base::log::Level::Error, rt::kTarget, "Adapter bridge init failed: bridge script missing"));
  // A run that fails on its way is still marked stopped.
  services->bridge_error.reset();
  services->bridge_throws = true;
  ASSERT_EQ(start("tok-1", api_url()), "null");
  wait_until([&] { return !running(); });
  EXPECT_TRUE(logs.has(base::log::Level::Error, rt::kTarget, "Companion run failed: bridge blew up"));
  EXPECT_EQ(server.connections().size(), 0u);
  EXPECT_EQ(logs.count("Companion stopped"), 0);
  // Nothing is left to signal.
  EXPECT_EQ(invoke("companion_stop"), "null");
  EXPECT_EQ(logs.count("Companion shutdown signal sent"), 0);
}

TEST_F(CompanionTest, EvictionAndRevokedTokenTearTheRunDownWithoutTheStopHook) {
  ASSERT_EQ(start("tok-1", api_url()), "null");
  auto conn = server.wait_for_connection();
  conn->wait_for_json();
  conn->close(4001, "evicted");
  wait_until([&] { return !running(); });
  EXPECT_EQ(services->runner()->calls(),
            (std::vector<std::string>{"start_background", "shutdown_runners(questions closed)"}));

  ASSERT_EQ(start("tok-1", api_url()), "null");
  auto again = server.wait_for_connection();
  again->wait_for_json();
  again->send_json({{"type", "token.revoked"}});
  // The next frame the link hands on finds the router gone.
  again->send_text(R"({"type":"execution.start","data":{"execution_id":"late"}})");
  wait_until([&] { return !running(); });
  EXPECT_EQ(services->runner()->start_count(), 0u);
  EXPECT_EQ(logs.count("Companion stopped"), 2);
}

// The memory capture stops before the exact-close worker, in the stop hook and in the teardown
// (alone after an eviction), and both before the runners.
TEST_F(CompanionTest, MemoryCaptureStopsBeforeTheExactCloseWorker) {
  services->with_capture = true;
  with_exact_close = true;
  ASSERT_EQ(start("tok-1", api_url()), "null");
  auto conn = server.wait_for_connection();
  conn->wait_for_json();
  EXPECT_EQ(invoke("companion_stop"), "null");
  const std::vector<std::string> teardown{"capture shutdown", "exact close shutdown", "checkpoint closes",
                                          "shutdown_registry", "shutdown_runners(questions closed)"};
  std::vector<std::string> expected{"start_background", "capture start", "exact close start", "capture shutdown",
                                    "exact close shutdown", "shutdown_runners(questions closed)"};
  expected.insert(expected.end(), teardown.begin(), teardown.end());
  EXPECT_EQ(services->runner()->calls(), expected);

  ASSERT_EQ(start("tok-1", api_url()), "null");
  auto again = server.wait_for_connection();
  again->wait_for_json();
  again->close(4001, "evicted");
  wait_until([&] { return !running(); });
  expected = {"start_background", "capture start", "exact close start"};
  expected.insert(expected.end(), teardown.begin(), teardown.end());
  EXPECT_EQ(services->runner()->calls(), expected);
}

TEST_F(CompanionTest, HelloAnnouncesActiveExecutionsAndReconnectionReplaysTheGitFrame) {
  const auto repo = temp.path() / "repo";
  ASSERT_EQ(std::system(fmt::format("git init -q '{}'", repo.string()).c_str()), 0);

  ASSERT_EQ(start("tok-1", api_url()), "null");
  auto conn = server.wait_for_connection();
  conn->wait_for_json();
  // A start in a git working tree announces its workspace.
  conn->send_json({{"type", "execution.start"},
                   {"data", {{"execution_id", "ex-1"}, {"cwd", repo.string()}, {"project_id", "p-1"}}}});
  const json ensure = {{"type", "github_frame.ensure"}, {"data", {{"cwd", repo.string()}, {"project_id", "p-1"}}}};
  EXPECT_EQ(conn->wait_for_json(15s), ensure);

  auto runner = services->runner();
  {
    // The runner's tables and queued frames, with duplicates between them.
    std::lock_guard lock(runner->mutex);
    runner->active_table = {"a", "b"};
    runner->tracked = {"t", "a"};
  }
  base::async::default_runtime().block_on([](SharedRunner& r) -> boost::asio::awaitable<void> {
    auto locking = r.parked_starts().lock();
    auto queue = co_await std::move(locking);
    queue->push_back(json{{"execution_id", "b"}});
    queue->push_back(json{{"execution_id", "q"}});
    queue->push_back(json{{"execution_id", 5}});
  }(*runner));
  conn->drop();
  auto next = server.wait_for_connection(15s);
  json hello = next->wait_for_json(15s);
  EXPECT_EQ(hello["data"]["active_execution_ids"], (json{"a", "b", "t", "a", "q"}));
  // The connected hook runs again: the workspace is re-announced and the runtimes refreshed.
  EXPECT_EQ(next->wait_for_json(15s), ensure);
  wait_until([&] { return services->neighbours()->refreshes == 2; });
}

// ---- the shut-down's waits on a manual clock ----

class ShutdownTest : public ::testing::Test {
 protected:
  ShutdownTest() {
    cc::CompanionCore::Options options;
    options.executor = loop.executor();
    options.clock = &loop.clock();
    options.read_token = [](const shell::App&) -> std::expected<std::optional<std::string>, std::string> {
      return std::optional<std::string>("t");
    };
    services->resource_error = "none here";
    options.services = services;
    core = std::make_shared<cc::CompanionCore>(std::move(options));
  }

  // Pretends a run: running, with the sender stored; the test holds the receiver.
  cc::ws_client::StopReceiver fake_run() {
    auto [tx, rx] = cc::ws_client::stop_signal();
    auto set = [](cc::CompanionCore& c, cc::ws_client::StopSender s) -> boost::asio::awaitable<void> {
      auto locking = c.state->mutex.lock();
      auto guard = co_await std::move(locking);
      c.state->state.running = true;
      c.state->state.stop_signal.emplace(std::move(s));
    };
    loop.run(set(*core, std::move(tx)));
    return std::move(rx);
  }
  void end_run() {
    auto clear = [](cc::CompanionCore& c) -> boost::asio::awaitable<void> {
      auto locking = c.state->mutex.lock();
      auto guard = co_await std::move(locking);
      c.state->state.running = false;
    };
    loop.run(clear(*core));
  }

  base::async::TestLoop loop;
  std::shared_ptr<TestServices> services = std::make_shared<TestServices>("/nonexistent");
  std::shared_ptr<cc::CompanionCore> core;
  peers::LogCapture logs;
};

TEST_F(ShutdownTest, StopWaitsForTheRunAndGivesUpAfterThirtySeconds) {
  auto rx = fake_run();
  auto stop = loop.spawn(lc::stop_companion(*core));
  EXPECT_TRUE(rx.resolved());
  loop.advance(29s);
  EXPECT_FALSE(stop.done());
  loop.advance(1s);
  ASSERT_TRUE(stop.done());
  EXPECT_EQ(stop.get(), std::unexpected(std::string(cc::kStillStopping)));

  // Stopping: no sender to fire; a later stop succeeds within one poll once the run has ended.
  auto again = loop.spawn(lc::stop_companion(*core));
  loop.advance(5s);
  EXPECT_FALSE(again.done());
  end_run();
  loop.advance(25ms);
  ASSERT_TRUE(again.done());
  EXPECT_TRUE(again.get().has_value());
  EXPECT_EQ(logs.count("Companion shutdown signal sent"), 1);
}

TEST_F(ShutdownTest, ExitStopLogsTheStillStoppingTextAfterItsLimit) {
  auto rx = fake_run();
  auto stop = loop.spawn(lc::stop_at_exit(*core, cc::kExitStopLimit));
  loop.advance(10s);
  ASSERT_TRUE(stop.done());
  EXPECT_TRUE(logs.has(base::log::Level::Warn, cc::kLifecycleTarget, cc::kStillStopping));
}

TEST_F(ShutdownTest, AStartForTheSameAccountWhileStoppingWaitsAndStartsAnew) {
  auto rx = fake_run();
  auto set_identity = [](cc::CompanionCore& c) -> boost::asio::awaitable<void> {
    auto locking = c.state->mutex.lock();
    auto guard = co_await std::move(locking);
    c.state->state.token = "t";
    c.state->state.api_url = "https://api.example";
    c.state->state.stop_signal.reset();  // a timed-out stop took it
  };
  loop.run(set_identity(*core));
  shell::App app(command_test::test_context());
  auto start = loop.spawn(lc::start_companion(app, *core, "t", "https://api.example"));
  loop.advance(1s);
  EXPECT_FALSE(start.done());
  end_run();
  loop.advance(25ms);
  ASSERT_TRUE(start.done());
  EXPECT_TRUE(start.get().has_value());
  // The new run was spawned (it ends at once here: no resource folder).
  loop.drain();
  EXPECT_TRUE(logs.has(base::log::Level::Error, rt::kTarget, "resource_dir failed: none here"));
}

TEST(LocalImageStore, FirstRegistrationWins) {
  peers::TempDir temp;
  platform::KnownFolders folders(platform::KnownFolders::Env{{"HOME", temp.path().string()}});
  cc::CompanionCore::Options options;
  options.folders = &folders;
  cc::CompanionCore core(std::move(options));
  shell::App first(command_test::test_context());
  ASSERT_TRUE(lc::local_image_cache_dir(core, first));
  auto store = lc::local_image_store();
  ASSERT_TRUE(store);
  shell::App second(command_test::test_context());
  ASSERT_TRUE(lc::local_image_cache_dir(core, second));
  EXPECT_EQ(lc::local_image_store()->folder, store->folder);
  EXPECT_EQ(store->folder.filename(), "image-assets");
}

}  // namespace
