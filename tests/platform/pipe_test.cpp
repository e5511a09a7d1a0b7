#include "platform/pipe.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "peers/temp_dir.hpp"

#include <gtest/gtest.h>

namespace platform::pipe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "korvel-pipe-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using peers::mode_of;

TEST(RuntimeDir, XdgRuntimeDirMustBeAbsolutePrivateAndOurs) {
  TempDir tmp;
  fs::path dir = tmp.path() / "run";
  fs::create_directory(dir);

  ::chmod(dir.c_str(), 0700);
  auto ok = runtime_dir_from(dir.string());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, dir);

  ::chmod(dir.c_str(), 0750);
  auto open = runtime_dir_from(dir.string());
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), dir.string() + " is open to other users");

  EXPECT_FALSE(runtime_dir_from(std::string("relative/run")));
  EXPECT_FALSE(runtime_dir_from((tmp.path() / "missing").string()));
}

TEST(RuntimeDir, FallbackFolderIsUnderTheHomeCreatedPrivateAndRepaired) {
  TempDir tmp;
  const fs::path expected = tmp.path() / ".cache" / "korvel-runtime";

  auto created = runtime_dir_from(std::nullopt, tmp.path());
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, expected);
  EXPECT_EQ(mode_of(expected), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / ".cache"), 0700u);

  // An empty XDG_RUNTIME_DIR counts as unset; a loosened mode of our own folder is repaired.
  ::chmod(expected.c_str(), 0755);
  auto again = runtime_dir_from(std::string(), tmp.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(mode_of(expected), 0700u);
}

TEST(RuntimeDir, FallbackNeverUsesASharedFolder) {
  // No home: no folder at all, rather than one in /tmp that another user could have made first.
  auto none = runtime_dir_from(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no private runtime folder: XDG_RUNTIME_DIR is unset and the home folder is unknown");
}

TEST(RuntimeDir, FallbackRefusesALinkInItsPlace) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "elsewhere");
  fs::create_directory(tmp.path() / ".cache");
  fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / ".cache" / "korvel-runtime");
  EXPECT_FALSE(runtime_dir_from(std::nullopt, tmp.path()));
}

TEST(Listener, ServesClientsWithPrivateSocketAndPeerProcessIds) {
  TempDir tmp;
  const fs::path path = tmp.path() / "sock";
  auto listener = Listener::listen(path);
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_EQ(mode_of(path), 0600u);

  auto client = connect(path);
  ASSERT_TRUE(client) << client.error();
  auto server_side = listener->accept(5s);
  ASSERT_TRUE(server_side) << server_side.error();

  auto server_pid = server_process_id(client->get());
  ASSERT_TRUE(server_pid) << server_pid.error();
  EXPECT_EQ(*server_pid, ::getpid());
  auto client_pid = client_process_id(server_side->get());
  ASSERT_TRUE(client_pid) << client_pid.error();
  EXPECT_EQ(*client_pid, ::getpid());
  EXPECT_TRUE(check_same_user(server_side->get()));

  ASSERT_EQ(::write(client->get(), "x", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(server_side->get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST(Listener, SecondServerIsRefusedStaleSocketReplacedFileRemovedAtEnd) {
  TempDir tmp;
  const fs::path path = tmp.path() / "sock";
  {
    auto first = Listener::listen(path);
    ASSERT_TRUE(first) << first.error();
    auto second = Listener::listen(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Address already in use");
  }
  EXPECT_FALSE(fs::exists(path));

  // A socket file whose server ended without removing it.
  {
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  ASSERT_TRUE(fs::exists(path));
  auto connect_stale = connect(path);
  ASSERT_FALSE(connect_stale);
  EXPECT_EQ(connect_stale.error(), "Connection refused");
  auto replaced = Listener::listen(path);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_TRUE(connect(path));
}

// The socket file appears only once its server accepts: a client that sees the file is never
// refused, and of servers starting together on one path exactly one gets it.
TEST(Listener, TheFileAppearsListeningAndOnlyOneOfConcurrentServersGetsIt) {
  TempDir tmp;
  const fs::path path = tmp.path() / "sock";
  for (int round = 0; round < 200; ++round) {
    std::atomic<bool> go{false};
    std::vector<std::optional<std::expected<Listener, std::string>>> results(4);
    std::vector<std::thread> servers;
    for (std::size_t i = 0; i < results.size(); ++i)
      servers.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        results[i].emplace(Listener::listen(path));
      });
    go = true;
    std::error_code ec;
    while (!fs::exists(path, ec)) std::this_thread::yield();
    auto client = connect(path);
    EXPECT_TRUE(client) << "round " << round << ": " << client.error();
    for (auto& t : servers) t.join();
    int listening = 0;
    for (auto& r : results) {
      ASSERT_TRUE(r.has_value());
      if (*r) ++listening;
      else EXPECT_EQ(r->error(), "Address already in use") << "round " << round;
    }
    ASSERT_EQ(listening, 1) << "round " << round;
    results.clear();  // the winner ends and removes its file
    ASSERT_FALSE(fs::exists(path));
    std::size_t left = 0;
    for (auto& entry : fs::directory_iterator(tmp.path())) left += entry.path().filename() != "sock";
    ASSERT_EQ(left, 0u) << "staging names must not stay behind";
  }
}

TEST(Listener, AcceptTimesOutAndMissingSocketIsNotListening) {
  TempDir tmp;
  auto listener = Listener::listen(tmp.path() / "sock");
  ASSERT_TRUE(listener) << listener.error();
  auto none = listener->accept(10ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "timed out");

  auto missing = connect(tmp.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(Listener, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  TempDir tmp;
  // The folder must let the other user reach the socket for this test.
  ::chmod(tmp.path().c_str(), 0777);
  const fs::path path = tmp.path() / "sock";
  auto listener = Listener::listen(path);
  ASSERT_TRUE(listener) << listener.error();
  ::chmod(path.c_str(), 0666);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(3);
    char c;
    ::read(fd, &c, 1);  // until the server drops the connection
    ::_exit(0);
  }
  auto refused = listener->accept(5s);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused a peer of another user (uid 65534)");

  // The listener goes on serving this user.
  auto client = connect(path);
  ASSERT_TRUE(client);
  EXPECT_TRUE(listener->accept(5s));
}

}  // namespace
}  // namespace platform::pipe
