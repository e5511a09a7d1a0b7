#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return launches.size() >= n; });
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

TEST_F(SingleInstanceTest, RefusesAFolderOthersCanReach) {
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  auto r = shell::SingleInstance::acquire(folder, {{"korvel-desktop"}, "/"}, record());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not a private folder"), std::string::npos) << r.error();
}

}  // namespace
