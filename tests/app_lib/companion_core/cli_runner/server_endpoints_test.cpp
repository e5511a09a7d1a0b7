// Local server endpoints: free ports, the OpenCode address and credentials, the MCP server names
// of a Claude run, the Codex close events, and the readiness waits that trust only a listener
// of the child that was started.
#include "app_lib/companion_core/cli_runner/server_endpoints.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "base/async/clock.hpp"
#include "base/async/test_loop.hpp"
#include "base/process/process.hpp"
#include "peers/temp_dir.hpp"

namespace server_endpoints_test {

using namespace std::chrono_literals;
using nlohmann::json;
namespace se = app_lib::companion_core::cli_runner::server_endpoints;

// A listener of this process on 127.0.0.1 (not a child's).
struct OwnListener {
  int fd = -1;
  std::uint16_t port = 0;
  OwnListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~OwnListener() { ::close(fd); }
};

TEST(ServerEndpoints, OpenCodeCredentialsGoIntoTheHeaderOnlyWhenBothAreGiven) {
  const auto with = se::opencode_endpoint(4100, {{"OPENCODE_SERVER_USERNAME", "opencode"},
                                                 {"OPENCODE_SERVER_PASSWORD", "pw"}});
  EXPECT_EQ(with.base_url, "http://127.0.0.1:4100");
  EXPECT_EQ(with.authorization, "Basic b3BlbmNvZGU6cHc=");
  for (const se::Env& env : {se::Env{{"OPENCODE_SERVER_USERNAME", ""}, {"OPENCODE_SERVER_PASSWORD", "pw"}},
                             se::Env{{"OPENCODE_SERVER_USERNAME", "opencode"}}, se::Env{}}) {
    const auto without = se::opencode_endpoint(4100, env);
    EXPECT_EQ(without.base_url, "http://127.0.0.1:4100");
    EXPECT_TRUE(without.authorization.empty());
  }
}

TEST(ServerEndpoints, ClaudeMcpServerNames) {
  peers::TempDir dir{"korvel-mcp-names"};
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  struct Case {
    std::optional<std::string> path;
    std::variant<std::vector<std::string>, std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::vector<std::string>{}},
      {write("two.json", R"({"mcpServers":{"zeta":{},"alpha":{"command":"x"}}})"), std::vector<std::string>{"alpha", "zeta"}},
      {write("empty.json", R"({"mcpServers":{}})"), std::vector<std::string>{}},
      {write("array.json", R"({"mcpServers":[]})"), std::string("Claude MCP configuration missing servers")},
      {write("none.json", R"({})"), std::string("Claude MCP configuration missing servers")},
      {write("bad.json", "{not json"), std::string("Claude MCP configuration invalid")},
      {(dir / "missing.json").string(), std::string("Claude MCP configuration unavailable")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("<none>"));
    auto names = se::read_claude_mcp_server_names(c.path);
    if (auto* list = std::get_if<std::vector<std::string>>(&c.expected)) {
      ASSERT_TRUE(names) << names.error();
      EXPECT_EQ(*names, *list);
    } else {
      ASSERT_FALSE(names);
      EXPECT_EQ(names.error(), std::get<std::string>(c.expected));
    }
  }
}

TEST(ServerEndpoints, CodexCloseEvents) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(se::transport_close_failure(json{{"type", "__transport_closed"}}),
            Pair("Codex connection closed before the current turn completed", "transport_error"));
  EXPECT_EQ(se::transport_close_failure(json{{"type", "__transport_failed"}, {"error_kind", 5}}),
            Pair("Codex transport failed", "transport_error"));
  EXPECT_EQ(se::transport_close_failure(json{{"type", "__transport_failed"}, {"error", ""}, {"error_kind", "transport_timeout"}}),
            Pair("", "transport_timeout"));
  EXPECT_EQ(se::transport_close_failure(json{{"type", "item/completed"}}), std::nullopt);
  EXPECT_EQ(se::transport_close_failure(json::array()), std::nullopt);
}

int bind_loopback(std::uint16_t port, bool reuse) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port found is kept from binds that do not ask to reuse it (so the system hands it to no
// other bind to port 0 meanwhile), and a server that binds it with SO_REUSEADDR, as the agents
// do, listens on it at once.
TEST(ServerEndpoints, AFreePortIsKeptForAServerThatReusesIt) {
  auto port = se::find_free_local_port();
  ASSERT_TRUE(port) << port.error();
  ASSERT_GT(*port, 0);
  const int plain = bind_loopback(*port, false);
  EXPECT_LT(plain, 0) << "port " << *port << " was not kept";
  if (plain >= 0) ::close(plain);
  const int server = bind_loopback(*port, true);
  ASSERT_GE(server, 0) << "a server reusing port " << *port << " could not listen: " << std::strerror(errno);
  ::close(server);
}

// A port that someone else took after it was found free is never trusted for the child.
TEST(ServerEndpoints, ListenerOfAnotherProcessIsNotTrusted) {
  base::async::TestLoop loop;
  OwnListener foreign;
  auto child = base::process::spawn(base::process::Command({"sleep", "30"}));
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(se::listener_belongs_to(child->pid(), foreign.port));
  auto waited = loop.run(se::wait_for_listener(foreign.port, child->pid(), 1s, base::async::real_clock()));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "port " + std::to_string(foreign.port) + " is held by another process");
  auto ready = loop.run(
      se::wait_server_ready(app_lib::companion_core::cli_runner::ServerEndpoint{"http://127.0.0.1:" + std::to_string(foreign.port), "Basic secret"},
                            foreign.port, child->pid(), 1s, base::async::real_clock()));
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error(), "port " + std::to_string(foreign.port) + " is held by another process");
}

TEST(ServerEndpoints, NothingListeningRunsOutTheBudgetInWholeSeconds) {
  base::async::TestLoop loop;
  auto port = se::find_free_local_port();
  ASSERT_TRUE(port);
  auto child = base::process::spawn(base::process::Command({"sleep", "30"}));
  ASSERT_TRUE(child);
  auto waiting = loop.spawn(se::wait_for_listener(*port, child->pid(), 45s, loop.clock()));
  loop.advance(44s);
  EXPECT_FALSE(waiting.done());
  loop.advance(1s);
  ASSERT_TRUE(waiting.done());
  EXPECT_EQ(waiting.get().error(), "Codex app server on port " + std::to_string(*port) + " not ready after 45s");
}

}  // namespace server_endpoints_test
