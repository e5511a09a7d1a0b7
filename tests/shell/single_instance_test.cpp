#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "peers/wait.hpp"
#include "shell/single_instance.hpp"

namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() {
    root = fs::path(::testing::TempDir()) / fmt::format("korvel-si-{}-{}", ::getpid(),
                                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    folder = root / "instance";
  }
  ~SingleInstanceTest() override { fs::remove_all(root); }

  std::function<void(shell::Launch)> record() {
    return [this](shell::Launch l) {
      std::lock_guard lock(m);
      launches.push_back(std::move(l));
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, peers::kWaitTimeout, [&] { return launches.size() >= n; });
  }

  fs::path root, folder;
  std::mutex m;
  std::condition_variable cv;
  std::vector<shell::Launch> launches;
};

TEST_F(SingleInstanceTest, LaterLaunchesReachTheRunningInstance) {
  auto first = shell::SingleInstance::acquire(folder, {{"korvel-desktop"}, "/"}, record());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<shell::SingleInstance>>(*first));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  auto second = shell::SingleInstance::acquire(
      folder, {{"korvel-desktop", "--korvel-action", "tray_voice_chat"}, "/home/u"}, [](shell::Launch) {
        ADD_FAILURE() << "a forwarded launch never listens";
      });
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<shell::SingleInstance::Forwarded>(*second));
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(launches[0].args, (std::vector<std::string>{"korvel-desktop", "--korvel-action", "tray_voice_chat"}));
  EXPECT_EQ(launches[0].cwd, "/home/u");

  // An unreadable frame is dropped and the listener goes on.
  {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (folder / "instance.sock").c_str());
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::write(s, "not json", 8), 8);
    ::shutdown(s, SHUT_WR);
    char c;
    while (::read(s, &c, 1) > 0) {
    }
    ::close(s);
  }
  auto third = shell::SingleInstance::acquire(folder, {{"korvel-desktop"}, "/"}, record());
  ASSERT_TRUE(third);
  ASSERT_TRUE(wait_for(2));
  EXPECT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[1].args, (std::vector<std::string>{"korvel-desktop"}));

  // Once the running instance ends, the next launch takes its place.
  first->emplace<shell::SingleInstance::Forwarded>();
  auto fourth = shell::SingleInstance::acquire(folder, {{"korvel-desktop"}, "/"}, record());
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<shell::SingleInstance>>(*fourth));
}

int connect_raw(const fs::path& socket) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// True when the peer closes `fd` within five seconds.
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

TEST_F(SingleInstanceTest, ASlowLaunchingCopyHoldsOnlyItsOwnConnection) {
  auto first = shell::SingleInstance::acquire(folder, {{"korvel-desktop"}, "/"}, record(),
                                              {.launch_deadline = std::chrono::milliseconds(300)});
  ASSERT_TRUE(first) << first.error();
  // One byte of a launch, then nothing: the way a stuck or hostile copy behaves.
  int slow = connect_raw(folder / "instance.sock");
  ASSERT_GE(slow, 0);
  ASSERT_EQ(::write(slow, "{", 1), 1);

  auto later = shell::SingleInstance::acquire(folder, {{"korvel-desktop", "--later"}, "/"}, record());
  ASSERT_TRUE(later) << later.error();
  EXPECT_TRUE(std::holds_alternative<shell::SingleInstance::Forwarded>(*later));
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(launches[0].args, (std::vector<std::string>{"korvel-desktop", "--later"}));

  EXPECT_TRUE(closed_by_peer(slow));  // its deadline ended it
  ::close(slow);
}

TEST_F(SingleInstanceTest, ALaunchThatCannotBeHandedOverFailsAtItsDeadline) {
  // Another process holds the place but never takes a launch: first with no socket at all, then
  // with a socket nobody accepts on.
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  int lock = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const shell::SingleInstanceOptions quick{.forward_deadline = std::chrono::milliseconds(200)};
  auto none = shell::SingleInstance::acquire(folder, {{"korvel-desktop"}, "/"}, record(), quick);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "the running instance does not answer");

  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (folder / "instance.sock").c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  auto silent = shell::SingleInstance::acquire(folder, {{"korvel-desktop"}, "/"}, record(), quick);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "the running instance does not answer");
  // A full queue of connections: connecting itself must not wait for ever.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(f);
      break;
    }
    fillers.push_back(f);
  }
  auto full = shell::SingleInstance::acquire(folder, {{"korvel-desktop"}, "/"}, record(), quick);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "the running instance does not answer");
  for (int f : fillers) ::close(f);
  ::close(listener);
  ::close(lock);
  EXPECT_TRUE(launches.empty());
}

TEST_F(SingleInstanceTest, RefusesAFolderOthersCanReach) {
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  auto r = shell::SingleInstance::acquire(folder, {{"korvel-desktop"}, "/"}, record());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not a private folder"), std::string::npos) << r.error();
}

}  // namespace
