#include "platform/proc_net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "peers/held_process.hpp"

#include "peers/temp_dir.hpp"

extern char** environ;

namespace {

namespace pn = platform::proc_net;

// A listening TCP socket on `address` (IPv4 or IPv6 text) with a port the system picks.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  explicit Listener(const char* address, std::uint16_t want = 0) {
    if (std::string_view(address).find(':') != std::string_view::npos) {
      fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int only = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(want);
      ::inet_pton(AF_INET6, address, &a.sin6_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) { close_fd(); return; }
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin6_port);
    } else {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(want);
      ::inet_pton(AF_INET, address, &a.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) { close_fd(); return; }
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    }
    if (::listen(fd, 4) != 0) close_fd();
  }
  ~Listener() { close_fd(); }
  void close_fd() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

using Process = peers::HeldProcess;
using peers::spawn_sleep;

TEST(ProcNet, EarlierInstanceIdentity) {
  EXPECT_FALSE(pn::is_earlier_instance(::getpid()));  // never this process
  Process sleeper{spawn_sleep()};
  ASSERT_GT(sleeper.pid, 0);
  EXPECT_FALSE(pn::is_earlier_instance(sleeper.pid));  // same user, another program
  Process copy{peers::fork_waiting_copy()};
  ASSERT_GT(copy.pid, 0);
  EXPECT_TRUE(pn::is_earlier_instance(copy.pid));  // same user, same program file
  EXPECT_FALSE(pn::is_earlier_instance(1));        // init: another program (and user, usually)
  pid_t gone = copy.pid;
  ::kill(gone, SIGKILL);
  ::waitpid(gone, nullptr, 0);
  copy.pid = -1;
  EXPECT_FALSE(pn::is_earlier_instance(gone));
}

TEST(ProcNet, ListenersOnLoopbackAndAnyAddressOnly) {
  Listener loopback("127.0.0.1");
  ASSERT_GE(loopback.fd, 0);
  EXPECT_EQ(pn::find_port_holder(loopback.port), std::vector<pid_t>{::getpid()});

  Listener any("0.0.0.0");
  ASSERT_GE(any.fd, 0);
  EXPECT_EQ(pn::find_port_holder(any.port), std::vector<pid_t>{::getpid()});

  // Other processes of the suite may listen on 127.0.0.1 with the port picked here for
  // another address (or for a closed one): only this process's own listener is at issue.
  auto held_here = [](std::uint16_t port) {
    auto holders = pn::find_port_holder(port);
    return std::find(holders.begin(), holders.end(), ::getpid()) != holders.end();
  };
  Listener other("127.0.0.2");
  ASSERT_GE(other.fd, 0);
  EXPECT_FALSE(held_here(other.port));

  Listener v6("::1");
  if (v6.fd >= 0) {
    EXPECT_FALSE(held_here(v6.port));  // only the IPv4 table
  }

  std::uint16_t free_port = loopback.port;
  loopback.close_fd();
  EXPECT_FALSE(held_here(free_port));
  if (pn::find_port_holder(free_port).empty()) EXPECT_EQ(pn::free_port(free_port), 0u);
}

TEST(ProcNet, FreePortEndsOnlyEarlierInstances) {
  Listener own("127.0.0.1");
  ASSERT_GE(own.fd, 0);
  EXPECT_EQ(pn::free_port(own.port), 0u);  // this process is never ended

  Listener foreign("127.0.0.1");
  Process sleeper{spawn_sleep(foreign.fd)};
  ASSERT_GT(sleeper.pid, 0);
  foreign.close_fd();
  EXPECT_EQ(pn::find_port_holder(foreign.port), std::vector<pid_t>{sleeper.pid});
  EXPECT_EQ(pn::free_port(foreign.port), 0u);
  EXPECT_EQ(::kill(sleeper.pid, 0), 0);  // still running

  Listener stale("127.0.0.1");
  Process copy{peers::fork_waiting_copy()};
  ASSERT_GT(copy.pid, 0);
  stale.close_fd();
  EXPECT_EQ(pn::free_port(stale.port), 1u);
  int status = 0;
  ASSERT_EQ(::waitpid(copy.pid, &status, 0), copy.pid);
  copy.pid = -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(ProcNet, TableParsingAndUnreadableTable) {
  peers::TempDir dir;
  std::ofstream(dir / "tcp")
      << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
         "   0: 0100007F:77D8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1\n"
         "   1: 0100007F:77D8 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 4243 1\n"
         "   2: 0200007F:77D8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4244 1\n"
         "   3: 00000000:77D8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4245 1\n";
  std::filesystem::create_directories(dir / "proc" / "12" / "fd");
  std::filesystem::create_directories(dir / "proc" / "7" / "fd");
  std::filesystem::create_directories(dir / "proc" / "self");
  std::filesystem::create_symlink("socket:[4242]", dir / "proc" / "12" / "fd" / "3");
  std::filesystem::create_symlink("socket:[4245]", dir / "proc" / "7" / "fd" / "5");
  std::filesystem::create_symlink("socket:[4242]", dir / "proc" / "7" / "fd" / "6");
  std::filesystem::create_symlink("socket:[4243]", dir / "proc" / "7" / "fd" / "7");  // a connection, not a listener
  std::filesystem::create_symlink("socket:[4244]", dir / "proc" / "7" / "fd" / "8");  // 127.0.0.2
  // 0x77D8 = 30680; table order, then holders of one listener in ascending pid order.
  EXPECT_EQ(pn::find_port_holder_in(30680, dir / "tcp", dir / "proc"), (std::vector<pid_t>{7, 12, 7}));
  EXPECT_TRUE(pn::find_port_holder_in(30681, dir / "tcp", dir / "proc").empty());
  EXPECT_TRUE(pn::find_port_holder_in(30680, dir / "missing", dir / "proc").empty());
}

}  // namespace
