#include "app_lib/companion_core/message_router/find_app_start.hpp"

#include <gtest/gtest.h>

#include "app_lib/companion_core/direct_session_claude.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/async/test_loop.hpp"
#include "base/net/websocket.hpp"
#include "app_lib/companion_core/direct_session_claude_app_brief.hpp"
#include "app_lib/companion_core/direct_session_claude_app_start.hpp"
#include "app_lib/companion_core/direct_session_claude_transcript.hpp"
#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"
#include "peers/test_server.hpp"
#include "peers/wait.hpp"
#include "app_lib/shared/model_assets/digest.hpp"

namespace {

namespace fs = std::filesystem;
namespace mr = app_lib::companion_core::message_router;
namespace app_start = app_lib::companion_core::direct_session_claude_app_start;
namespace app_brief = app_lib::companion_core::direct_session_claude_app_brief;
namespace sender = app_lib::companion_core::ws_client::sender;
using namespace std::chrono_literals;
using Value = nlohmann::json;
using base::log::Level;

constexpr std::string_view kTarget = app_start::kTarget;

// Known starts and claims live for the process: every test names starts of its own.
std::string fresh_ref() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

// The find_app_start task against a real sender whose frames reach a loopback server, with the
// Claude config folder in a temp folder and the watch's time on a manual clock.
class FindAppStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"CLAUDE_CONFIG_DIR", "HOME", "USERPROFILE"}) {
      const char* v = std::getenv(name);
      saved_env.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("CLAUDE_CONFIG_DIR", config.c_str(), 1);
    fs::create_directories(repo);
    canonical = app_lib::companion_core::direct_session_claude_transcript::canonical_folder(repo.string());
    project = config / "projects" / *app_start::project_folder_name(canonical);
    app_start::set_attached_thread_ids([this] {
      ++searches;
      return std::set<std::string>{};
    });

    link = sender::make_ws_sender(&loop.clock());
    auto ws = loop.run(base::net::WebSocket::connect(server.ws_url("/")));
    ASSERT_TRUE(ws);
    link.sink->socket = std::make_shared<base::net::WebSocket>(std::move(*ws));
    conn = server.wait_for_connection();
  }

  void TearDown() override {
    app_start::set_attached_thread_ids({});
    app_start::set_session_adopter({});
    for (auto& [name, value] : saved_env) value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }

  Value request(const std::string& ref, std::chrono::seconds since_ago = 10s) {
    const auto since = loop_now() - since_ago;
    const double seconds = std::chrono::duration<double>(since.time_since_epoch()).count();
    return {{"session_ref", ref}, {"cwd", repo.string()}, {"prompt_sha256", digest}, {"since", seconds}};
  }

  std::chrono::system_clock::time_point loop_now() { return loop.clock().system_now(); }

  // A transcript of the checkout whose first prompt is `prompt`, typed in the desktop app.
  void write_transcript(const std::string& session_id, const std::string& prompt) {
    fs::create_directories(project);
    Value line{{"type", "user"}, {"entrypoint", "claude-desktop"}, {"message", {{"content", prompt}}}};
    std::ofstream(project / (session_id + ".jsonl")) << line.dump() << "\n";
    const auto when = std::chrono::file_clock::from_sys(loop_now());
    fs::last_write_time(project / (session_id + ".jsonl"),
                        std::chrono::time_point_cast<fs::file_time_type::duration>(when));
  }

  template <class P>
  void pump_until(P done) {
    ASSERT_TRUE(loop.pump_until(done, peers::kWaitTimeout)) << "condition not reached";
  }

  // Runs the task until it ends or waits for its next search.
  void settle(const base::async::TestTask<void>& task) {
    pump_until([&] { return task.done() || loop.clock().sleepers() > 0; });
  }

  // Moves time by one pause between searches and lets the next search run.
  void next_search(const base::async::TestTask<void>& task) {
    loop.advance(app_start::kSearchPause);
    settle(task);
  }

  base::async::TestTask<void> spawn(Value data) { return loop.spawn(mr::find_app_start(std::move(data), link, &loop.clock())); }

  // Every frame the link wrote so far (a marker frame closes the list).
  std::vector<Value> frames() {
    auto marker = loop.spawn(sender::send_frame(link, Value{{"type", "marker"}}));
    pump_until([&] { return marker.done(); });
    std::vector<Value> out;
    for (;;) {
      auto frame = conn->wait_for_json();
      if (frame["type"] == "marker") return out;
      out.push_back(std::move(frame));
    }
  }

  static Value event(Value data) { return Value{{"type", "direct_session.event"}, {"data", std::move(data)}}; }

  Value expired(const std::string& ref) const {
    return event({{"event", "app_start_expired"}, {"provider", "claude"}, {"session_ref", ref}, {"thread_id", ""}});
  }

  Value started(const std::string& ref, const std::string& session_id) const {
    return event({{"cwd", canonical},
                  {"event", "app_started"},
                  {"provider", "claude"},
                  {"session_ref", ref},
                  {"thread_id", session_id}});
  }

  bool claimed(const std::string& ref) {
    app_lib::companion_core::direct_session_claude_app_start::PendingAppStart probe;
    probe.session_ref = ref;
    if (!app_brief::pending_briefs(probe)) return true;
    app_brief::release_pending(ref);
    return false;
  }

  peers::LogCapture logs;
  base::async::TestLoop loop;
  peers::TestServer server;
  std::shared_ptr<peers::WsConnection> conn;
  sender::WsSender link;
  peers::TempDir tmp{"find-app-start"};
  fs::path config = tmp / "claude";
  fs::path repo = tmp / "work" / "repo";
  fs::path project;
  std::string canonical;
  std::string digest = app_lib::shared::model_assets::sha256_hex("Fix the bug");
  std::atomic<int> searches{0};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env;
};

TEST_F(FindAppStartTest, FindsTheStartedSessionAndThenKnowsIt) {
  const std::string ref = fresh_ref();
  auto task = spawn(request(ref));
  settle(task);
  EXPECT_EQ(searches, 1);
  ASSERT_FALSE(task.done());
  EXPECT_TRUE(claimed(ref));

  write_transcript("session-1", "Fix  the\nbug");
  loop.advance(app_start::kSearchPause);
  pump_until([&] { return task.done(); });  // the adoption starts the watcher loop, which sleeps
  ASSERT_TRUE(task.done());
  EXPECT_EQ(searches, 2);
  EXPECT_EQ(frames(), std::vector<Value>{started(ref, "session-1")});
  EXPECT_TRUE(logs.has(Level::Info, kTarget, "[claude-app-start] " + ref + " started in Claude after the reply"));
  // "session-1" is no Claude session id (not a UUID), so it cannot be attached here.
  EXPECT_TRUE(logs.has(Level::Warn, kTarget, "[claude-app-start] the found session cannot be observed here"));
  EXPECT_TRUE(app_lib::companion_core::direct_session_claude::attached_thread_ids().empty());
  EXPECT_FALSE(claimed(ref));
  auto known = app_start::known_app_start(ref);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->session_id, "session-1");
  EXPECT_EQ(known->transcript, project / "session-1.jsonl");

  // A known start is reported again at once, whatever else the frame holds.
  auto again = spawn(Value{{"session_ref", ref}, {"cwd", "relative"}});
  pump_until([&] { return again.done(); });
  EXPECT_EQ(searches, 2);
  EXPECT_EQ(frames(), std::vector<Value>{started(ref, "session-1")});
}

TEST_F(FindAppStartTest, SecondFrameForAWatchedStartEndsAtOnce) {
  const std::string ref = fresh_ref();
  auto first = spawn(request(ref, 1795s));
  settle(first);
  auto second = spawn(request(ref, 1795s));
  EXPECT_TRUE(second.done());
  EXPECT_EQ(searches, 1);
  EXPECT_EQ(loop.clock().sleepers(), 1u);

  // The watch ends with the first search after since + 1800 s.
  next_search(first);
  next_search(first);
  EXPECT_FALSE(first.done());
  EXPECT_EQ(searches, 3);
  next_search(first);
  ASSERT_TRUE(first.done());
  EXPECT_EQ(searches, 4);
  EXPECT_EQ(frames(), std::vector<Value>{expired(ref)});
  EXPECT_TRUE(logs.has(Level::Info, kTarget, "[claude-app-start] " + ref + " never started in Claude"));
  EXPECT_FALSE(claimed(ref));
}

TEST_F(FindAppStartTest, StartLongPastSearchesOnceAndDeletesItsBrief) {
  const std::string ref = "{" + fresh_ref() + "}";
  const auto brief = app_brief::brief_path(repo.string(), ref);
  fs::create_directories(brief.parent_path());
  std::ofstream(brief) << "the task";
  auto task = spawn(request(ref, 1800s));
  pump_until([&] { return task.done(); });
  EXPECT_EQ(searches, 1);
  EXPECT_EQ(frames(), std::vector<Value>{expired(ref)});
  EXPECT_FALSE(fs::exists(brief));
}

TEST_F(FindAppStartTest, FramesThatNameNoStartEndSilently) {
  const std::string ref = fresh_ref();
  Value no_digest = request(ref);
  no_digest.erase("prompt_sha256");
  for (const Value& data : {Value{{"session_ref", "my start"}}, request("my start"), request(""), no_digest,
                            Value("not an object")}) {
    auto task = spawn(data);
    EXPECT_TRUE(task.done()) << data.dump();
  }
  ::unsetenv("CLAUDE_CONFIG_DIR");
  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
  auto without_config = spawn(request(ref));
  EXPECT_TRUE(without_config.done());
  EXPECT_FALSE(claimed(ref));
  EXPECT_EQ(searches, 0);
  EXPECT_TRUE(frames().empty());
}

TEST_F(FindAppStartTest, DroppedTaskReleasesItsClaim) {
  const std::string ref = fresh_ref();
  boost::asio::cancellation_signal cancel;
  bool ended = false;
  boost::asio::co_spawn(loop.io(), mr::find_app_start(request(ref), link, &loop.clock()),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  pump_until([&] { return loop.clock().sleepers() > 0; });
  EXPECT_TRUE(claimed(ref));
  cancel.emit(boost::asio::cancellation_type::terminal);
  pump_until([&] { return ended; });
  EXPECT_FALSE(claimed(ref));
  EXPECT_TRUE(frames().empty());
}

TEST_F(FindAppStartTest, FoundSessionGoesToTheInstalledObserverWithItsBrief) {
  const std::string ref = fresh_ref();
  const auto brief = app_brief::brief_path(repo.string(), ref);
  fs::create_directories(brief.parent_path());
  std::ofstream(brief) << "the task";
  std::vector<std::pair<std::string, std::optional<fs::path>>> adopted;
  app_start::set_session_adopter([&](sender::WsSender, app_start::FoundAppSession found,
                                     std::optional<fs::path> brief_path) -> boost::asio::awaitable<bool> {
    adopted.emplace_back(found.session_id, brief_path);
    co_return true;
  });
  write_transcript("session-6", app_brief::brief_prompt(ref));
  auto task = spawn(request(ref));
  pump_until([&] { return task.done(); });
  EXPECT_EQ(frames(), std::vector<Value>{started(ref, "session-6")});
  EXPECT_EQ(adopted, (std::vector<std::pair<std::string, std::optional<fs::path>>>{{"session-6", brief}}));
  EXPECT_FALSE(logs.has(Level::Warn, kTarget, "[claude-app-start] the found session cannot be observed here"));
  EXPECT_TRUE(fs::exists(brief)) << "the brief stays with the observed session";
}

}  // namespace
