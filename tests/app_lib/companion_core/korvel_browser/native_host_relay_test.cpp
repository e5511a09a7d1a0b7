#include "peers/build_paths.hpp"
#include "app_lib/companion_core/korvel_browser/native_host_relay.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app_lib/companion_core/korvel_browser/host_channel.hpp"
#include "app_lib/companion_core/korvel_browser/host_channel_windows.hpp"
#include "app_lib/companion_core/korvel_browser/host_peer_windows.hpp"
#include "app_lib/companion_core/korvel_browser/native_host.hpp"
#include "platform/pipe.hpp"

namespace app_lib::companion_core::korvel_browser::native_host_relay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::pipe::Listener;
using platform::pipe::UniqueFd;

constexpr auto kPatience = 10s;  // how long a test waits for something that must happen

const std::string kNotListening =
    "korvel browser host: the companion is not listening: No such file or directory\n";

// ---------------------------------------------------------------------------------------------
// hello_of

TEST(HelloOf, FindsTheHelloMessageOrTheResultOfAHelloReply) {
  struct Case {
    const char* value;
    const char* hello;  // nullptr: none
  };
  const Case cases[] = {
      {R"({"hello":true,"profile_id":"p"})", R"({"hello":true,"profile_id":"p"})"},
      {R"({"hello":false})", nullptr},
      {R"({"hello":"true"})", nullptr},
      {R"({"hello":1})", nullptr},
      {R"({"id":3,"ok":true,"result":{"hello":true,"version":"2"}})", R"({"hello":true,"version":"2"})"},
      {R"({"id":3,"ok":false,"result":{"hello":true}})", nullptr},
      {R"({"id":3,"ok":"true","result":{"hello":true}})", nullptr},
      {R"({"id":3,"result":{"hello":true}})", nullptr},
      {R"({"id":3,"ok":true,"result":{"hello":false}})", nullptr},
      {R"({"id":3,"ok":true,"result":[{"hello":true}]})", nullptr},
      {R"({"hello":true,"ok":true,"result":{"hello":true,"x":1}})",
       R"({"hello":true,"ok":true,"result":{"hello":true,"x":1}})"},
      {R"([{"hello":true}])", nullptr},
      {R"("hello")", nullptr},
      {"null", nullptr},
  };
  for (const auto& c : cases) {
    auto hello = hello_of(json::parse(c.value));
    if (c.hello == nullptr) {
      EXPECT_FALSE(hello) << c.value;
    } else {
      ASSERT_TRUE(hello) << c.value;
      EXPECT_EQ(*hello, json::parse(c.hello)) << c.value;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Executable identity

TEST(ExecutableIdentity, FollowsTheFileAtThePath) {
  auto own = executable_identity();
  ASSERT_TRUE(own);
  EXPECT_EQ(own, executable_identity());
  EXPECT_EQ(own, executable_identity_of("/proc/self/exe"));

  std::string pattern = (fs::temp_directory_path() / "korvel-identity-XXXXXX").string();
  fs::path dir = ::mkdtemp(pattern.data());
  fs::path file = dir / "app";
  std::ofstream(file) << "first build";
  auto before = executable_identity_of(file);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size, 11u);

  std::ofstream(dir / "next") << "first build";
  fs::rename(dir / "next", file);  // an update puts a new file in its place
  auto after = executable_identity_of(file);
  ASSERT_TRUE(after);
  EXPECT_NE(*before, *after);

  fs::remove(file);
  EXPECT_FALSE(executable_identity_of(file));
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// Harness: a temp runtime folder, a recorded standard error and counted connection attempts.

class Recorder {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    changed_.notify_all();
  }
  void attempt() {
    std::lock_guard lock(mutex_);
    ++attempts_;
    changed_.notify_all();
  }
  bool wait_lines(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return lines_.size() >= n; });
  }
  bool wait_attempts(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return attempts_ >= n; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  int attempts_ = 0;
};

class RelayTest : public ::testing::Test {
 protected:
  RelayTest() {
    std::string pattern = (fs::temp_directory_path() / "korvel-relay-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    path_ = host_channel_windows::pipe_name_in(dir_);
  }
  ~RelayTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  RelayOptions options() {
    RelayOptions o = RelayOptions::defaults();
    o.pipe_name = [this]() -> std::expected<std::string, std::string> {
      recorder_.attempt();
      return path_;
    };
    o.executable_identity = [] { return std::optional<ExecutableIdentity>(); };
    o.write_error = [this](std::string_view line) { recorder_.add(line); };
    o.retry_wait = 5ms;
    return o;
  }

  Listener listen() {
    auto listener = Listener::listen(path_);
    EXPECT_TRUE(listener) << listener.error();
    return std::move(*listener);
  }

  static UniqueFd accept(Listener& listener) {
    auto conn = listener.accept(kPatience);
    EXPECT_TRUE(conn) << conn.error();
    return conn ? std::move(*conn) : UniqueFd();
  }

  fs::path dir_;
  std::string path_;
  Recorder recorder_;
};

// Writes all bytes; false when the reader went away first.
bool write_bytes(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes one frame. With `must_arrive` false the reader may drop the connection part-way.
void write_value(int fd, const json& value, bool must_arrive = true) {
  auto frame = host_channel::encode_frame(value, 2 * host_channel::kSixteenMiB);
  ASSERT_TRUE(frame);
  bool written = write_bytes(fd, *frame);
  if (must_arrive) EXPECT_TRUE(written);
}

// The next frame on a descriptor, or none after the patience runs out or at its end.
std::optional<json> read_value(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) != 1) return std::nullopt;
  auto read = native_host::read_message(fd, 2 * host_channel::kSixteenMiB);
  if (!read || !*read) return std::nullopt;
  return **read;
}

// Host mode on a thread of the test, with pipes for standard input and output.
class HostRun {
 public:
  explicit HostRun(RelayOptions relay) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    stdin_.reset(in[1]);
    stdout_.reset(out[0]);
    HostOptions options;
    options.relay = std::move(relay);
    options.stdin_fd = in[0];
    options.stdout_fd = out[1];
    options.join_threads = true;
    code_ = std::async(std::launch::async, [options = std::move(options)]() mutable {
      int code = run_host(options);
      ::close(options.stdin_fd);
      ::close(options.stdout_fd);
      return code;
    });
  }
  ~HostRun() {
    if (code_.valid()) finish();
  }

  void send(const json& value) { write_value(stdin_.get(), value); }
  void send_bytes(const std::vector<std::uint8_t>& bytes) { EXPECT_TRUE(write_bytes(stdin_.get(), bytes)); }
  std::optional<json> receive() { return read_value(stdout_.get()); }
  void close_stdout() { stdout_.reset(); }

  // The exit code once the host has ended on its own.
  std::optional<int> ended() {
    if (code_.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
    stdin_.reset();
    return code_.get();
  }
  // Closes standard input (the browser ends the conversation) and gives the exit code.
  int finish() {
    stdin_.reset();
    return code_.get();
  }

 private:
  UniqueFd stdin_;
  UniqueFd stdout_;
  std::future<int> code_;
};

// ---------------------------------------------------------------------------------------------
// Relay behaviour

TEST_F(RelayTest, RelaysBothWaysAndEndsWithZeroWhenInputEnds) {
  Listener listener = listen();
  HostRun host(options());
  UniqueFd app = accept(listener);

  host.send(json::parse(R"({"b":1,"a":[2]})"));
  host.send(json::parse(R"({"id":1,"op":"tabs"})"));
  EXPECT_EQ(read_value(app.get()), json::parse(R"({"a":[2],"b":1})"));
  EXPECT_EQ(read_value(app.get()), json::parse(R"({"id":1,"op":"tabs"})"));

  // The application's frames reach the browser re-encoded: compact, keys sorted.
  const std::string spaced = R"({ "ok" : true , "id" : 7 })";
  std::vector<std::uint8_t> raw = {static_cast<std::uint8_t>(spaced.size()), 0, 0, 0};
  raw.insert(raw.end(), spaced.begin(), spaced.end());
  ASSERT_TRUE(write_bytes(app.get(), raw));
  EXPECT_EQ(host.receive(), json::parse(R"({"id":7,"ok":true})"));

  EXPECT_EQ(host.finish(), 0);
  EXPECT_TRUE(recorder_.lines().empty());
  EXPECT_EQ(recorder_.attempts(), 1);
}

TEST_F(RelayTest, WhileTheAppIsDownOneLineAndTheHelloIsReplayedFirstOnEveryConnection) {
  HostRun host(options());
  host.send(json::parse(R"({"hello":true,"profile_id":"p1"})"));
  ASSERT_TRUE(recorder_.wait_attempts(5));
  EXPECT_EQ(recorder_.lines(), std::vector<std::string>{kNotListening});

  {
    Listener listener = listen();
    UniqueFd app = accept(listener);
    EXPECT_EQ(read_value(app.get()), json::parse(R"({"hello":true,"profile_id":"p1"})"));
    // A hello reply replaces the stored hello with its result; a failed one does not.
    host.send(json::parse(R"({"id":1,"ok":true,"result":{"hello":true,"profile_id":"p2"}})"));
    host.send(json::parse(R"({"id":2,"ok":false,"result":{"hello":true,"profile_id":"p3"}})"));
    EXPECT_EQ(read_value(app.get()).value_or(json::object())["id"], 1);
    EXPECT_EQ(read_value(app.get()).value_or(json::object())["id"], 2);
  }  // the application quits: listener gone, connection closed

  // After a connection the same failure is written again.
  ASSERT_TRUE(recorder_.wait_lines(2));
  EXPECT_EQ(recorder_.lines(), (std::vector<std::string>{kNotListening, kNotListening}));

  Listener listener = listen();
  UniqueFd app = accept(listener);
  EXPECT_EQ(read_value(app.get()), json::parse(R"({"hello":true,"profile_id":"p2"})"));
  host.send(json::parse(R"({"id":3})"));
  EXPECT_EQ(read_value(app.get()), json::parse(R"({"id":3})"));

  EXPECT_EQ(host.finish(), 0);
}

TEST_F(RelayTest, ForeignPipeServerEndsTheHostWithOne) {
  Listener listener = listen();
  RelayOptions o = options();
  // The pipe server here is this test process; the host expects the built application.
  o.is_this_korvel_app = [](std::int32_t pid) { return host_peer_windows::is_same_app(pid, KORVEL_BINARY); };
  HostRun host(std::move(o));
  ASSERT_TRUE(recorder_.wait_lines(1));
  EXPECT_EQ(recorder_.lines(),
            std::vector<std::string>{"korvel browser host: the companion is another Korvel app; exiting\n"});
  EXPECT_EQ(host.finish(), 1);
  EXPECT_EQ(recorder_.attempts(), 1);
}

TEST_F(RelayTest, ReplacedExecutableEndsTheHostOnlyWhenTheConnectionEnds) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> at_start;
    std::optional<std::int64_t> later;
    bool exits;
  };
  const Case cases[] = {
      {"replaced", 1, 2, true},
      {"gone", 1, std::nullopt, true},
      {"unchanged", 1, 1, false},
      {"unknown at start", std::nullopt, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    std::atomic<bool> replaced{false};
    RelayOptions o = options();
    o.write_error = [&](std::string_view line) { recorder.add(line); };
    o.executable_identity = [&]() -> std::optional<ExecutableIdentity> {
      auto version = replaced ? c.later : c.at_start;
      if (!version) return std::nullopt;
      return ExecutableIdentity{1, 2, 3, *version};
    };
    Listener listener = listen();
    HostRun host(o);
    {
      UniqueFd app = accept(listener);
      replaced = true;
      // No effect while connected.
      write_value(app.get(), json{{"still", "relayed"}});
      EXPECT_EQ(host.receive(), (json{{"still", "relayed"}}));
    }
    if (c.exits) {
      EXPECT_TRUE(recorder.wait_lines(1));
      EXPECT_EQ(host.finish(), 1);
      EXPECT_EQ(recorder.lines(),
                std::vector<std::string>{"korvel browser host: this Korvel app was replaced; exiting\n"});
    } else {
      UniqueFd again = accept(listener);
      EXPECT_TRUE(again.valid());
      EXPECT_EQ(host.finish(), 0);
      EXPECT_TRUE(recorder.lines().empty());
    }
  }
}

TEST_F(RelayTest, AppFramesUpToOneMiBReachTheBrowserLargerOnesEndTheConnection) {
  Listener listener = listen();
  HostRun host(options());
  UniqueFd app = accept(listener);

  const json largest = std::string(host_channel::kOneMiB - 2, 'a');
  write_value(app.get(), largest);
  auto got = host.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, largest);

  write_value(app.get(), std::string(host_channel::kOneMiB - 1, 'b'), false);  // 1,048,577 bytes
  UniqueFd again = accept(listener);
  ASSERT_TRUE(again.valid());
  write_value(again.get(), json{{"after", 1}});
  EXPECT_EQ(host.receive(), (json{{"after", 1}}));  // the oversize frame never reached it

  EXPECT_EQ(host.finish(), 0);
}

// A frame from the browser that cannot be read is a failure, not the end of the conversation:
// the host says why on standard error and exits with 1.
TEST_F(RelayTest, BadInputEndsTheHostWithOneAndSaysWhy) {
  auto framed = [](std::uint32_t length, std::string_view body) {
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                    static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
  };
  const std::string deep = std::string(513, '[') + std::string(513, ']');
  const std::pair<std::string, std::vector<std::uint8_t>> cases[] = {
      {"zero length", framed(0, "")},
      {"over 16 MiB and cut short", framed(host_channel::kSixteenMiB + 1, "{\"id\":1")},
      {"truncated", framed(10, "{\"a\"")},
      {"prefix cut short", {7, 0}},
      {"not JSON", framed(5, "{nope")},
      {"too deep", framed(static_cast<std::uint32_t>(deep.size()), deep)},
  };
  std::ptrdiff_t said = 0;
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    HostRun host(options());
    host.send_bytes(bytes);
    EXPECT_EQ(host.finish(), 1);
    auto lines = recorder_.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                return l.starts_with("korvel browser host: bad message from the browser: ") && l.ends_with("\n");
              }),
              ++said);
  }
}

// The browser's frame header and body, with any announced length.
std::vector<std::uint8_t> framed_text(std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// A reply too large to relay fails the request it answers at once; the conversation goes on.
TEST_F(RelayTest, AReplyOverSixteenMiBFailsItsRequestAndTheLinkStays) {
  Listener listener = listen();
  HostRun host(options());
  UniqueFd app = accept(listener);

  const std::string filler(host_channel::kSixteenMiB, 'a');
  host.send_bytes(framed_text(R"({"ok":true,"result":")" + filler + R"(","id":7})"));
  EXPECT_EQ(read_value(app.get()), too_large_reply(7));
  EXPECT_EQ(too_large_reply(7), json::parse(R"({"error":"the browser's reply is larger than 16 MiB","id":7,"ok":false})"));

  // Without an id nothing waits for it: a line says it was skipped.
  const std::string no_id = R"({"page":")" + filler + R"("})";
  host.send_bytes(framed_text(no_id));
  host.send(json{{"id", 8}, {"ok", true}});
  EXPECT_EQ(read_value(app.get()), (json{{"id", 8}, {"ok", true}}));
  EXPECT_EQ(recorder_.lines(), std::vector<std::string>{fmt::format(
                                   "korvel browser host: skipped a message of {} bytes from the browser: more than 16 MiB\n",
                                   no_id.size())});

  EXPECT_EQ(host.finish(), 0);
}

TEST(TopLevelId, FindsTheIdOfTheTopLevelObjectOnly) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {R"({"id":7,"ok":true})", 7},
      {R"( { "result" : [1, {"id": 3}] , "id" : 12 } )", 12},
      {R"({"a":{"id":1}})", std::nullopt},
      {R"({"x":"\"id\":3","y":"}"})", std::nullopt},
      {R"({"\u0069d":5})", 5},
      {R"({"id":"7"})", std::nullopt},
      {R"({"id":-1})", std::nullopt},
      {R"({"id":1.5})", std::nullopt},
      {R"({"id":{"n":1}})", std::nullopt},
      {R"({"id":1,"id":"x"})", std::nullopt},
      {R"({"id":"x","id":2})", 2},
      {R"([{"id":1}])", std::nullopt},
      {R"({"id":18446744073709551615})", 18446744073709551615u},
      {R"({"id":18446744073709551616})", std::nullopt},
      {R"({"identity":4})", std::nullopt},
  };
  for (const auto& [text, id] : cases) {
    SCOPED_TRACE(text);
    // Whole, and one byte at a time.
    native_host::TopLevelId whole;
    whole.feed(text);
    EXPECT_EQ(whole.id(), id);
    native_host::TopLevelId bytewise;
    for (char c : text) bytewise.feed(std::string_view(&c, 1));
    EXPECT_EQ(bytewise.id(), id);
  }
}

TEST_F(RelayTest, FailingStandardOutputEndsTheConnectionAndTheHostReconnects) {
  Listener listener = listen();
  HostRun host(options());
  UniqueFd app = accept(listener);
  host.close_stdout();
  // A frame that fails to write ends the output thread; the pipe reader notices at its next
  // frame, finding the queue closed, and the host reconnects.
  std::optional<UniqueFd> again;
  for (int n = 0; n < 500 && !again; ++n) {
    write_value(app.get(), json{{"n", n}}, false);
    if (auto conn = listener.accept(20ms)) again = std::move(*conn);
  }
  EXPECT_TRUE(again);
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(RelayTest, StalePipeEndedNoticeIsIgnored) {
  Listener listener = listen();
  RelayOptions o = options();
  int calls = 0;  // touched by the relay's thread only
  o.pipe_name = [&]() -> std::expected<std::string, std::string> {
    recorder_.attempt();
    if (++calls <= 3) return std::unexpected(std::string("no pipe yet"));
    return path_;
  };

  auto [inbound_sender, inbound] = relay_queue::make_queue<HostInbound>();
  auto [outbound, outbound_receiver] = relay_queue::make_queue<Frame>();
  std::future<int> code = std::async(std::launch::async, [&, in = std::move(inbound),
                                                          out = std::move(outbound)]() mutable {
    return relay(std::move(in), inbound_sender, std::move(out), std::nullopt, o);
  });

  UniqueFd app = accept(listener);  // generation 4
  inbound_sender.send(PipeEnded{3});
  inbound_sender.send(Message{json{{"after", "stale"}}});
  EXPECT_EQ(read_value(app.get()), (json{{"after", "stale"}}));

  inbound_sender.send(PipeEnded{4});  // the current connection's notice ends it
  UniqueFd again = accept(listener);
  ASSERT_TRUE(again.valid());
  write_value(again.get(), json{{"k", 1}});
  auto frame = outbound_receiver.receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::string(frame->begin() + 4, frame->end()), R"({"k":1})");

  inbound_sender.send(InputEnded{});
  ASSERT_EQ(code.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(code.get(), 0);
  EXPECT_EQ(recorder_.lines(), std::vector<std::string>{"korvel browser host: no pipe yet\n"});
}

}  // namespace
}  // namespace app_lib::companion_core::korvel_browser::native_host_relay
