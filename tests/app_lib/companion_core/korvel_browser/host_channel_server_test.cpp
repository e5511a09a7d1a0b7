// The application's end of the pipe against a scripted extension that speaks the real frames over
// the Unix socket: hellos, requests and replies, and the connections it ends.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app_lib/companion_core/korvel_browser/host_channel.hpp"
#include "app_lib/companion_core/korvel_browser/host_channel_server.hpp"
#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "app_lib/companion_core/korvel_browser/hub_request.hpp"
#include "base/async/runtime.hpp"
#include "platform/pipe.hpp"
#include "peers/log_capture.hpp"
#include "peers/wait.hpp"

namespace korvel_browser_host_channel_server_test {

using namespace std::chrono_literals;
namespace kb = app_lib::companion_core::korvel_browser;
namespace hub = kb::hub;
namespace fs = std::filesystem;
using nlohmann::json;
using peers::LogCapture;
using Level = base::log::Level;
constexpr std::string_view kTarget = "app_lib::companion_core::korvel_browser::host_channel";

// The extension's side of one host connection: raw frames over the socket.
class SocketExtension {
 public:
  explicit SocketExtension(const fs::path& pipe) {
    auto fd = platform::pipe::connect(pipe);
    EXPECT_TRUE(fd) << (fd ? "" : fd.error());
    if (fd) fd_ = std::move(*fd);
  }
  // False when the application has hung up (no SIGPIPE).
  bool write_bytes(const std::string& bytes) {
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  bool send(const json& value) {
    auto frame = kb::host_channel::encode_frame(value, kb::host_channel::kSixteenMiB);
    return write_bytes(std::string(frame->begin(), frame->end()));
  }
  static std::string prefix(std::uint32_t length) {
    return std::string{static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
                       static_cast<char>((length >> 16) & 0xff), static_cast<char>(length >> 24)};
  }
  // The next frame the application sent (30 s at most).
  std::optional<json> receive() {
    std::string bytes;
    auto take = [&](std::size_t n) {
      std::string out(n, '\0');
      std::size_t done = 0;
      while (done < n) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 30'000) <= 0) return std::optional<std::string>();
        ssize_t got = ::read(fd_.get(), out.data() + done, n - done);
        if (got <= 0) return std::optional<std::string>();
        done += static_cast<std::size_t>(got);
      }
      return std::optional<std::string>(out);
    };
    auto head = take(4);
    if (!head) return std::nullopt;
    std::array<std::uint8_t, 4> p{};
    std::copy(head->begin(), head->end(), p.begin());
    auto body = take(kb::host_channel::frame_length(p));
    if (!body) return std::nullopt;
    return json::parse(*body);
  }
  void close() { fd_.reset(); }

 private:
  platform::pipe::UniqueFd fd_;
};

class HostChannelServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("korvel-hc-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    pipe = dir / "korvel-browser-test";
  }
  void TearDown() override {
    stop.request_stop();
    runtime.shutdown();
    fs::remove_all(dir);
  }

  kb::host_channel::HostChannelOptions options() {
    kb::host_channel::HostChannelOptions o;
    o.hub = browser_hub;
    o.pipe_name = [this]() -> std::expected<std::string, std::string> { return pipe.string(); };
    o.check_peer = [this](std::int32_t pid) -> boost::asio::awaitable<std::expected<hub::HostPeer, std::string>> {
      if (refuse) co_return std::unexpected(std::string("it is not this Korvel app"));
      co_return hub::HostPeer{"/usr/lib/chromium/chromium", "Chromium", 42, static_cast<std::uint32_t>(pid), false};
    };
    return o;
  }
  void start() {
    boost::asio::co_spawn(runtime.executor(), kb::host_channel::accept_hosts(options(), stop.get_token()),
                          boost::asio::detached);
    // The loop binds the socket before its first accept.
    peers::wait_until([&] { return fs::exists(pipe); }, "the host channel's socket");
  }
  // Waits (30 s at most) for the hub to reach a state.
  bool wait_until(const std::function<bool()>& done) {
    auto waiting = [&]() -> boost::asio::awaitable<bool> {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      for (;;) {
        auto changed = browser_hub->changed().current();
        if (done()) co_return true;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        auto wait = changed->wait();
        co_await base::async::with_deadline(base::async::real_clock(), deadline, std::move(wait));
      }
    };
    return runtime.block_on(waiting());
  }
  std::expected<json, std::string> request(std::string op, hub::HostSelector selector) {
    return runtime.block_on(hub::request(browser_hub, 30s, json::object(), std::move(selector), std::move(op)));
  }

  fs::path dir;
  fs::path pipe;
  std::atomic<bool> refuse{false};
  base::async::StopSource stop;
  base::async::Runtime runtime{base::async::Runtime::Options{2, 1, 0}};
  std::shared_ptr<hub::BrowserHub> browser_hub = std::make_shared<hub::BrowserHub>();
};

TEST_F(HostChannelServer, AnExtensionSaysHelloAndAnswersARequestOverThePipe) {
  LogCapture logs;
  start();
  struct stat st {};
  ASSERT_EQ(::stat(pipe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SocketExtension extension(pipe);
  ASSERT_TRUE(extension.send({{"hello", true}, {"protocol", 11}, {"profile_id", "p1"}}));
  ASSERT_TRUE(wait_until([&] { return browser_hub->has_host(hub::HostSelector::Browser("chromium")); }));
  EXPECT_TRUE(logs.has(Level::Info, kTarget,
                       fmt::format("korvel browser: host connected from Chromium (/usr/lib/chromium/chromium, pid {}, "
                                   "korvel_profile=false)",
                                   ::getpid())));

  std::thread answering([&] {
    auto asked = extension.receive();
    ASSERT_TRUE(asked);
    EXPECT_EQ((*asked)["op"], "tabs");
    extension.send({{"id", (*asked)["id"]}, {"ok", true}, {"result", {{"tabs", json::array({{{"id", 1}}})}}}});
  });
  auto answer = request("tabs", hub::HostSelector::Profile("p1"));
  answering.join();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["tabs"][0]["id"], 1);

  extension.close();  // between frames: the host goes quietly
  ASSERT_TRUE(wait_until([&] { return browser_hub->connected_hosts() == 0; }));
  for (const auto& record : logs.records()) EXPECT_NE(record.level, Level::Warn) << record.message;
}

TEST_F(HostChannelServer, AFrameThatCannotBeReadEndsItsHostWithAWarning) {
  LogCapture logs;
  start();
  struct Case {
    std::string bytes;
    std::string warning;
  };
  const std::string prefix = "korvel browser: unreadable message from the host: ";
  for (const Case& c : {Case{SocketExtension::prefix(16'777'217), prefix + "the message is too large"},
                        Case{SocketExtension::prefix(0), ""}, Case{SocketExtension::prefix(10) + "{\"a\"", ""}}) {
    SocketExtension extension(pipe);
    ASSERT_TRUE(extension.send({{"hello", true}}));
    ASSERT_TRUE(wait_until([&] { return browser_hub->connected_hosts() == 1; }));
    const auto before = logs.records().size();
    ASSERT_TRUE(extension.write_bytes(c.bytes));
    extension.close();
    ASSERT_TRUE(wait_until([&] { return browser_hub->connected_hosts() == 0; }));
    auto records = logs.records();
    int warnings = 0;
    for (std::size_t i = before; i < records.size(); ++i) {
      if (records[i].level != Level::Warn) continue;
      ++warnings;
      EXPECT_TRUE(records[i].message.starts_with(prefix)) << records[i].message;
      if (!c.warning.empty()) EXPECT_EQ(records[i].message, c.warning);
    }
    EXPECT_EQ(warnings, 1);
  }
}

TEST_F(HostChannelServer, ARefusedClientLeavesNoHostAndTheNextIsServed) {
  LogCapture logs;
  start();
  refuse = true;
  {
    SocketExtension refused(pipe);
    (void)refused.send({{"hello", true}});  // may find the application gone already
    EXPECT_FALSE(refused.receive());  // the application hangs up
  }
  EXPECT_EQ(browser_hub->connected_hosts(), 0u);
  EXPECT_TRUE(logs.has(Level::Warn, kTarget, "korvel browser: refused a host: it is not this Korvel app"));
  refuse = false;
  SocketExtension accepted(pipe);
  ASSERT_TRUE(accepted.send({{"hello", true}}));
  EXPECT_TRUE(wait_until([&] { return browser_hub->has_host(hub::HostSelector::Browser("Chromium")); }));
}

TEST_F(HostChannelServer, ASecondServerOfThePipeGivesUpAndLetsALaterStartTryAgain) {
  LogCapture logs;
  start();
  kb::host_channel::host_channel_started() = true;
  runtime.block_on(kb::host_channel::accept_hosts(options()));
  EXPECT_FALSE(kb::host_channel::host_channel_started());
  EXPECT_TRUE(logs.has(Level::Warn, kTarget, "korvel browser: host channel: create the host pipe: Address already in use"));
}

}  // namespace korvel_browser_host_channel_server_test
