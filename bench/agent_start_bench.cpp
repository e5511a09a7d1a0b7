// An agent start end to end, against a bare spawn of the same agent measured in the same run.
//
// The program's path: an execution.start frame sent by a loopback service over the WebSocket
// link, the companion's router (with its git check of the working folder, a git checkout here),
// the runner, the real adapter bridge (Node, started once), the run's preparation, the launch
// and the kind's transport, until the agent has its first prompt: the first user line on a
// Claude agent's standard input, the first turn of a Codex app server, the first prompt posted
// to an OpenCode server. The agents are the Node fake agents of the tests (Node programs, as the
// real agents are).
//
// The anchor: posix_spawn of the same agent with the same arguments and environment (this
// process's, with the run's variables) until it could take its first prompt (a Claude agent has read a user line written at once; a server
// listens), measured after each start, so both see the same load.
//
// The steps between the execution's trace marks are shown with their share of the median start;
// the agent's own start (launch to listening), the bridge's preparation, the git check and the
// flushed identity record are steps the start must keep, in the order they run.
//
// A last pass starts Claude as a minimal program (anchor/first_line_agent.cpp) in place of the
// Node fake: with an agent that costs nothing to start, what is left of the start once the bare
// spawn and the steps it keeps (the git check, the bridge's preparation, the flushed identity
// record) are taken out is the program's own share, with a goal of its own (a ratio to the bare
// spawn would not do: the kept steps alone take longer than a bare spawn of such an agent).
//
//   bench_agent_start_bench [starts per kind (default 15)] [adapter type, e.g. claude_cli (default all)]
//                           [a real agent program of that type, e.g. an installed opencode]
// With a real server agent, the start ends when the program has posted the first prompt and the
// anchor when the agent's port accepts a connection; the agent's own start is taken as launch to
// ready, so the program's own share is a lower bound.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/process/process.hpp"
#include "app_lib/companion_core/adapter_bridge_resources.hpp"
#include "app_lib/companion_core/cli_runner/claude_transport.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/services.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/server_transport.hpp"
#include "app_lib/companion_core/cli_runner/start_road.hpp"
#include "app_lib/companion_core/companion_runtime.hpp"
#include "app_lib/companion_core/companion_services.hpp"
#include "app_lib/companion_core/execution_identity.hpp"
#include "app_lib/companion_core/execution_trace.hpp"
#include "app_lib/companion_core/lifecycle.hpp"
#include "app_lib/companion_core/message_router/fakes.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "peers/build_paths.hpp"
#include "peers/node_agents.hpp"
#include "peers/temp_dir.hpp"
#include "peers/test_server.hpp"
#include "platform/known_folders.hpp"
#include "goal.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace cc = app_lib::companion_core;
namespace rt = app_lib::companion_core::companion_runtime;
namespace ab = app_lib::companion_core::adapter_bridge;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The trace marks of every execution, with the time each was logged.
struct Marks {
  std::mutex mutex;
  std::map<std::string, std::vector<std::pair<std::string, std::int64_t>>> by_execution;
};

// The identity binding of every execution (the product's own call), with the time it took.
struct Bindings {
  std::mutex mutex;
  std::map<std::string, double> ms;  // by execution id
};

struct Tokens : ab::AgentTokenService {
  int minted = 0;
  asio::awaitable<std::expected<ab::MintedAgentToken, std::string>> mint_agent_token() override {
    const int n = ++minted;
    co_return ab::MintedAgentToken{"tok-id-" + std::to_string(n), "agent-secret-" + std::to_string(n)};
  }
  void revoke_in_background(std::string) override {}
};

asio::awaitable<void> send_out(cc::ws_client::WsSender outbound, json frame) {
  auto sending = cc::ws_client::sender::send_frame(outbound, std::move(frame));
  co_await std::move(sending);
}

// The router's neighbours of the tests, with the router's trace marks kept as the program keeps them.
class TracingNeighbours : public router_fakes::FakeNeighbours {
 public:
  void trace_checkpoint(const std::string& id, std::string_view mark) override {
    cc::execution_trace::checkpoint(id, mark);
  }
};

// The program's run services with the real runner, the start road, the real bridge and the
// product's transports; agents are found in `agent_dir`.
class BenchServices : public rt::RunServices {
 public:
  BenchServices(std::filesystem::path root, std::filesystem::path agent_dir, std::shared_ptr<Bindings> bindings)
      : root_(std::move(root)), agent_dir_(std::move(agent_dir)), bindings_(std::move(bindings)) {}
  std::weak_ptr<cc::cli_runner::CliRunner> runner;

  std::expected<std::filesystem::path, std::string> resource_dir() override {
    return std::filesystem::path(KORVEL_FIXTURES_DIR).parent_path().parent_path();
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() override { return root_ / "data"; }
  std::shared_ptr<cc::presentation_delivery::PresentationDeliveryRegistry> presentation_registry() override {
    return nullptr;
  }
  std::shared_ptr<cc::ws_client::PresentationLink> presentation_link() override { return nullptr; }
  void start_coding_app_handoff() override {}
  std::expected<std::shared_ptr<cc::cli_runner::AgentRunner>, std::string> build_agent_runner(
      const cc::ws_client::sender::WsSender& outbound, const rt::BridgeInputs& bridge) override {
    auto resources = ab::companion_resource_paths(resource_dir(), bridge.api_url, bridge.token, bridge.event_port,
                                                  std::make_shared<Tokens>());
    if (!resources) return std::unexpected(resources.error());
    std::shared_ptr<ab::CompanionResources> shared = std::move(*resources);
    shared->search_path = agent_dir_.string() + ":/usr/bin:/bin";
    shared->own_env = [](const std::string&) { return std::optional<std::string>(); };
    shared->set_managed_env(
        std::map<std::string, std::string>{{"KORVEL_RUNTIME_STATE_DIR", (root_ / "runtime-sessions").string()}});
    cc::cli_runner::start_road::StartRoadOptions road;
    road.resources = shared;
    // The product's binding, timed.
    road.bind_identity = [bindings = bindings_](const ab::PreparedExecution& prepared, const json& data) {
      const cc::execution_identity::Env env(prepared.env.begin(), prepared.env.end());
      const auto began = Clock::now();
      auto bound = cc::execution_identity::bind_execution_identity(env, prepared.context, data);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      std::lock_guard lock(bindings->mutex);
      bindings->ms[data.value("execution_id", "")] = ms;
      return bound;
    };
    cc::cli_runner::claude_transport::fill_transport_services(road.transports);
    cc::cli_runner::server_transport::fill_transport_services(road.transports);
    cc::cli_runner::codex_transport::fill_transport_services(road.transports);
    road.codex_ready_budget = 30s;
    road.opencode_ready_budget = 30s;
    cc::cli_runner::CliRunnerOptions options;
    options.send = [outbound](json frame) { return send_out(outbound, std::move(frame)); };
    options.link = std::make_shared<const cc::ws_client::sender::WsSender>(outbound);
    options.stop_bridge = [shared]() { return ab::stop_bridge(*shared); };
    options.service_credentials = [shared]() { return std::pair(shared->api_url, shared->account_token); };
    options.launchers = cc::cli_runner::start_road::launchers(std::move(road));
    auto created = cc::cli_runner::CliRunner::create(std::move(options));
    runner = created;
    return std::shared_ptr<cc::cli_runner::AgentRunner>(std::move(created));
  }
  std::expected<std::shared_ptr<rt::MemoryCaptureWorker>, std::string> build_memory_capture(
      const std::filesystem::path&, const std::string&, const std::string&,
      std::shared_ptr<cc::cli_runner::AgentRunner>) override {
    return std::unexpected(std::string("no memory service here"));
  }
  void lend_polish_host_paths(std::string, std::string) override {}
  void take_back_polish_host_paths() override {}
  void start_browser_bridge() override {}
  void record_browser_extension_app() override {}
  std::shared_ptr<cc::message_router::Neighbours> router_neighbours(
      const cc::ws_client::sender::WsSender&, std::shared_ptr<cc::cli_runner::AgentRunner>, const std::string&,
      const std::string&) override {
    return std::make_shared<TracingNeighbours>();
  }
  asio::awaitable<void> runtime_refresh_task(std::string, std::string, cc::ws_client::sender::WsSender) override {
    co_return;
  }
  void reset_event_receiver_tables() override {}
  std::uint16_t receiver_port() override { return 0; }

 private:
  std::filesystem::path root_;
  std::filesystem::path agent_dir_;
  std::shared_ptr<Bindings> bindings_;
};

// Stops every runtime of the runner (outside the measured time).
void stop_all(const std::shared_ptr<cc::cli_runner::CliRunner>& runner) {
  base::async::default_runtime().block_on([](std::shared_ptr<cc::cli_runner::CliRunner> r) -> asio::awaitable<void> {
    std::vector<std::pair<std::string, std::string>> live;
    {
      auto locking = r->runtime_registry().lock();
      auto table = co_await std::move(locking);
      for (const auto& [key, entry] : table->entries) live.emplace_back(key, entry.entry_id);
    }
    for (auto& [key, id] : live) {
      auto stopping = r->stop_runtime(key, id, cc::cli_runner::SessionCloseReason::RuntimeStop);
      co_await std::move(stopping);
    }
  }(runner));
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Waits until `probe` gives a value (polling every 0.2 ms), at most 30 s.
template <class F>
auto wait_for(F probe) -> decltype(probe()) {
  const auto limit = Clock::now() + 30s;
  for (;;) {
    if (auto v = probe()) return v;
    if (Clock::now() > limit) return std::nullopt;
    std::this_thread::sleep_for(200us);
  }
}

pid_t bare_spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdin_fd,
                 const std::string& cwd) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: ended as a whole
  posix_spawnattr_setpgroup(&attr, 0);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Kind {
  const char* adapter;
  const char* program;
  const char* label;
  bool minimal = false;  // Claude as the minimal first-line program; figures only, no goal
};


// The marks of one start as steps (the interval before each mark), in order.
// "agent_listening" is the server agent's own record of the moment it listened.
constexpr const char* kSteps[] = {"execution_received", "runner_started", "adapter_prepare_started",   "adapter_prepare_completed",
                                  "cli_spawned",        "execution_starting_status", "agent_listening",
                                  "server_ready",       "transport_connected",       "execution_accepted",
                                  "prompt_sent"};

// What each step holds, and whether the start must keep it as it is.
const std::map<std::string, std::string> kStepNotes = {
    {"execution_received", "link, router, git check of the folder"},
    {"runner_started", "directory gate, runner's admission of the start"},
    {"adapter_prepare_started", "start road: prompt content"},
    {"adapter_prepare_completed", "bridge preparation (Node bridge, files of the run) [kept]"},
    {"cli_spawned", "capacity, identity record (written, flushed [kept]), port, launch"},
    {"execution_starting_status", "status frame"},
    {"agent_listening", "agent's own start until it listens [kept]"},
    {"server_ready", "readiness wait notices the listener (polls, owner check, health)"},
    {"transport_connected", "transport handshake with the agent [kept]"},
    {"execution_accepted", "accepted frame"},
    {"prompt_sent", "first prompt written"},
    {"agent_has_prompt", "agent reads the prompt"},
};

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  ::setenv("KORVEL_EXECUTION_TRACE", "1", 1);
  auto marks = std::make_shared<Marks>();
  base::log::set_max_level(base::log::Level::Info);
  base::log::set_sink([marks](const base::log::Record& r) {
    // "korvel_execution_trace checkpoint execution_id=<id> name=korvel_<mark> elapsed_ms=<n>"
    if (r.message.find("korvel_execution_trace checkpoint") == std::string_view::npos) {
      if (r.level <= base::log::Level::Error)
        std::fprintf(stderr, "log: %.*s\n", static_cast<int>(r.message.size()), r.message.data());
      return;
    }
    const std::int64_t at = now_ns();
    auto field = [&](std::string_view key) {
      auto p = r.message.find(key);
      if (p == std::string_view::npos) return std::string();
      p += key.size();
      return std::string(r.message.substr(p, r.message.find(' ', p) - p));
    };
    std::string name = field("name=korvel_");
    std::lock_guard lock(marks->mutex);
    marks->by_execution[field("execution_id=")].emplace_back(std::move(name), at);
  });

  peers::TempDir temp("korvel-start-bench");
  peers::NodeAgents agents;
  // The minimal Claude agent takes the Node one's place for the last pass.
  const auto here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  const auto claude = agents.program("claude");
  const auto first_lines = agents.dir() / "first-lines";
  // A real agent program in place of the fake of its kind.
  const std::string real_agent = argc > 3 && argc > 2 ? argv[3] : "";
  if (!real_agent.empty()) {
    const std::string name = std::string_view(argv[2]) == "codex_cli" ? "codex" : std::string_view(argv[2]) == "opencode_cli" ? "opencode" : "claude";
    std::filesystem::remove(agents.program(name));
    std::filesystem::create_symlink(real_agent, agents.program(name));
  }
  // The working folder is a git checkout, as a project's is.
  const auto work = temp.path() / "work";
  std::filesystem::create_directories(work);
  if (std::system(fmt::format("git init -q '{}' 2>/dev/null", work.string()).c_str()) != 0)
    std::fprintf(stderr, "git init failed: the router's check runs on a plain folder\n");

  platform::KnownFolders folders(platform::KnownFolders::Env{{"HOME", temp.path().string()}});
  auto bindings = std::make_shared<Bindings>();
  auto services = std::make_shared<BenchServices>(temp.path(), agents.dir(), bindings);
  shell::App app(command_test::make_app());
  cc::CompanionCore::Options options;
  options.services = services;
  options.folders = &folders;
  options.read_token = [](const shell::App&) -> std::expected<std::optional<std::string>, std::string> {
    return std::optional<std::string>("tok-1");
  };
  auto core = std::make_shared<cc::CompanionCore>(std::move(options));
  app.manage(core);
  peers::TestServer server;
  auto started = app.invoke("main", "companion_start", json{{"token", "tok-1"}, {"apiUrl", server.http_url("")}});
  if (started.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "the companion did not start\n");
    return 1;
  }
  auto conn = server.wait_for_connection();
  (void)conn->wait_for_json();  // companion.connected
  conn->send_json(json{{"type", "companion.capabilities"}, {"data", {{"capabilities", json::array()}}}});

  // Frames of one execution until its prompt is delivered (or it fails).
  auto run_until_delivered = [&](const std::string& id) -> std::optional<std::string> {
    for (;;) {
      json f = conn->wait_for_json(60s);
      if (!f.contains("data") || !f["data"].is_object() || f["data"].value("execution_id", "") != id) continue;
      if (f["type"] == "execution.failed") return f.dump();
      if (f["type"] == "execution.prompt_delivered") return std::nullopt;
    }
  };

  const std::string git = [] {
    auto found = base::process::find_program("git");
    return found ? found->string() : std::string();
  }();
  std::vector<std::string> env_now;
  for (char** e = environ; e && *e; ++e) env_now.emplace_back(*e);

  const Kind kinds[] = {{"claude_cli", "claude", "Claude"},
                        {"codex_cli", "codex", "Codex"},
                        {"opencode_cli", "opencode", "OpenCode"},
                        {"claude_cli", "claude", "Claude, minimal agent", true}};
  std::printf("%d starts of each kind; working folder a git checkout; agents: the Node fakes, then Claude as a "
              "minimal program\n",
              starts);
  bool failed = false;
  int serial = 0;
  for (const Kind& kind : kinds) {
    if (argc > 2 && std::string_view(argv[2]) != kind.adapter) continue;
    if (kind.minimal && !real_agent.empty()) continue;
    if (kind.minimal) {
      std::filesystem::remove(claude);
      std::filesystem::copy_file(here / "anchor_first_line_agent", claude);
    }
    // `stdio`: the minimal agent, which reports its first line in a file of its own.
    const bool stdio = kind.minimal;
    const bool claude_kind = std::string_view(kind.adapter) == "claude_cli";
    std::vector<double> totals, anchors, own, git_ms, bind_ms;
    std::map<std::string, std::vector<double>> steps;
    for (int i = 0; i < starts + 1 && !failed; ++i) {
      const bool warm_up = i == 0;  // the first start also starts the bridge: not counted
      // Trace lines name an execution by its first 8 bytes: those differ between starts.
      const std::string id = fmt::format("{:08}-{}", serial + 1, kind.program);
      json frame = {{"type", "execution.start"},
                    {"data",
                     {{"execution_id", id},
                      {"adapter_type", kind.adapter},
                      {"agent_key", "builder"},
                      {"project_id", "proj-1"},
                      {"runtime_storage_key", fmt::format("00000000-0000-4000-8000-{:012}", ++serial)},
                      {"cwd", work.string()},
                      {"prompt", "hello from the service"}}}};
      const std::size_t seen_before = stdio ? lines_of(first_lines).size() : agents.records(kind.program, "prompt").size();
      const std::int64_t sent = now_ns();
      conn->send_json(frame);
      if (auto failure = run_until_delivered(id)) {
        std::fprintf(stderr, "%s start failed: %s\n", kind.label, failure->c_str());
        failed = true;
        break;
      }
      // The moment the agent had its prompt, by its own clock reading (a real agent: the moment
      // the program had posted it).
      auto had = wait_for([&]() -> std::optional<std::int64_t> {
        if (!real_agent.empty()) {
          std::lock_guard lock(marks->mutex);
          for (const auto& [name, at] : marks->by_execution[cc::execution_trace::short_execution_id(id)])
            if (name == "prompt_sent") return at;
          return std::nullopt;
        }
        if (stdio) {
          auto lines = lines_of(first_lines);
          if (lines.size() <= seen_before) return std::nullopt;
          return std::stoll(lines.back().substr(lines.back().find(' ') + 1));
        }
        auto records = agents.records(kind.program, "prompt");
        if (records.size() <= seen_before) return std::nullopt;
        return std::stoll(records.back().value("mono_ns", "0"));
      });
      if (!had) {
        std::fprintf(stderr, "%s agent never had its prompt\n", kind.label);
        failed = true;
        break;
      }
      std::vector<std::pair<std::string, std::int64_t>> trail;
      {
        std::lock_guard lock(marks->mutex);
        trail = marks->by_execution[cc::execution_trace::short_execution_id(id)];
      }
      if (!stdio) {
        for (const auto& r : agents.records(kind.program, "listening")) {
          const auto t = std::stoll(r.value("mono_ns", "0"));
          if (t > sent && t < *had) trail.emplace_back("agent_listening", t);
        }
      }
      stop_all(services->runner.lock());
      if (warm_up) continue;

      // The anchor: the same agent by posix_spawn, until it could take its prompt.
      double anchor_ms = 0;
      if (stdio) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return 1;
        const std::size_t before = lines_of(first_lines).size();
        const std::int64_t t0 = now_ns();
        const pid_t pid = bare_spawn({claude.string()}, {}, fds[0], "");
        const char line[] = "{\"type\":\"user\"}\n";
        if (::write(fds[1], line, sizeof line - 1) < 0) return 1;
        auto mark = wait_for([&]() -> std::optional<std::int64_t> {
          auto lines = lines_of(first_lines);
          if (lines.size() <= before) return std::nullopt;
          return std::stoll(lines.back().substr(lines.back().find(' ') + 1));
        });
        ::close(fds[0]);
        ::close(fds[1]);
        ::waitpid(pid, nullptr, 0);
        anchor_ms = mark ? (*mark - t0) / 1e6 : 0;
      } else if (!real_agent.empty()) {
        // The real agent with the program's arguments and a port of its own, until it accepts.
        const int port = 20000 + (serial * 7) % 20000;
        std::vector<std::string> args = {real_agent};
        if (kind.program == std::string_view("codex")) {
          args.insert(args.end(), {"app-server", "--listen", fmt::format("ws://127.0.0.1:{}", port)});
        } else {
          args.insert(args.end(), {"serve", "--hostname", "127.0.0.1", "--port", std::to_string(port)});
        }
        std::vector<std::string> env = env_now;
        env.push_back("HOME=" + temp.path().string());
        const std::int64_t t0 = now_ns();
        const pid_t pid = bare_spawn(args, env, -1, work.string());
        auto mark = wait_for([&]() -> std::optional<std::int64_t> {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in addr{};
          addr.sin_family = AF_INET;
          addr.sin_port = htons(static_cast<std::uint16_t>(port));
          addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
          ::close(fd);
          return ok ? std::optional<std::int64_t>(now_ns()) : std::nullopt;
        });
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        anchor_ms = mark ? (*mark - t0) / 1e6 : 0;
      } else {
        // The arguments and environment the program gave this agent, with a port of its own.
        auto starts_seen = agents.records(kind.program, "start");
        const json last = starts_seen.back();
        std::vector<std::string> args = last["argv"].get<std::vector<std::string>>();
        const int port = 20000 + (serial * 7) % 20000;
        for (std::size_t k = 0; k + 1 < args.size(); ++k) {
          if (args[k] == "--listen") args[k + 1] = fmt::format("ws://127.0.0.1:{}", port);
          if (args[k] == "--port") args[k + 1] = std::to_string(port);
        }
        // The agent's environment: this process's (which the program's children inherit, and
        // which may hold what slows an agent's start, such as NODE_EXTRA_CA_CERTS) with the
        // run's variables the agent recorded and the program's search path.
        std::map<std::string, std::string> vars;
        for (const auto& e : env_now) {
          const auto eq = e.find('=');
          if (eq != std::string::npos) vars[e.substr(0, eq)] = e.substr(eq + 1);
        }
        for (const auto& [name, value] : last["env"].items()) vars[name] = value.get<std::string>();
        vars["PATH"] = agents.dir().string() + ":/usr/bin:/bin";
        std::vector<std::string> env;
        for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
        // A Claude agent has its prompt once it read a user line written at once; a server
        // agent is ready once it listens.
        const char* ready = claude_kind ? "prompt" : "listening";
        int fds[2] = {-1, -1};
        if (claude_kind && ::pipe2(fds, O_CLOEXEC) != 0) return 1;
        const std::size_t before = agents.records(kind.program, ready).size();
        const std::int64_t t0 = now_ns();
        const pid_t pid = bare_spawn(args, env, fds[0], last.value("cwd", ""));
        if (claude_kind) {
          const char line[] = "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"hello\"}}\n";
          if (::write(fds[1], line, sizeof line - 1) < 0) return 1;
        }
        auto mark = wait_for([&]() -> std::optional<std::int64_t> {
          auto records = agents.records(kind.program, ready);
          if (records.size() <= before) return std::nullopt;
          return std::stoll(records.back().value("mono_ns", "0"));
        });
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        if (claude_kind) {
          ::close(fds[0]);
          ::close(fds[1]);
        }
        anchor_ms = mark ? (*mark - t0) / 1e6 : 0;
      }
      anchors.push_back(anchor_ms);
      double bind_now = 0;
      {
        std::lock_guard lock(bindings->mutex);
        if (auto it = bindings->ms.find(id); it != bindings->ms.end()) bind_ms.push_back(bind_now = it->second);
      }
      // The router's git check as a bare posix_spawn of git in the same folder (a step the start
      // keeps: the router runs git and waits for it before the start goes on).
      if (!git.empty()) {
        const std::int64_t t0 = now_ns();
        const pid_t pid = bare_spawn({git, "rev-parse", "--git-dir"}, env_now, -1, work.string());
        ::waitpid(pid, nullptr, 0);
        git_ms.push_back((now_ns() - t0) / 1e6);
      }
      const double git_now = git.empty() ? 0 : git_ms.back();

      const double total = (*had - sent) / 1e6;
      totals.push_back(total);
      std::int64_t previous = sent;
      std::optional<std::int64_t> spawned;
      double prepare_now = 0;
      for (const char* step : kSteps) {
        auto it = std::find_if(trail.begin(), trail.end(), [&](const auto& m) { return m.first == step; });
        if (it == trail.end()) continue;
        const double ms = (it->second - previous) / 1e6;
        steps[step].push_back(ms);
        if (std::string_view(step) == "cli_spawned") spawned = it->second;
        if (std::string_view(step) == "adapter_prepare_completed") prepare_now = ms;
        previous = it->second;
      }
      steps["agent_has_prompt"].push_back((*had - previous) / 1e6);
      // The minimal agent's start, less its bare spawn and the kept steps of this same start.
      if (stdio) own.push_back(total - anchor_ms - git_now - bind_now - prepare_now);
      if (!stdio && spawned) {
        // The agent's own start: from its launch to listening (its record of that moment).
        auto listening = std::find_if(trail.begin(), trail.end(), [](const auto& m) { return m.first == "agent_listening"; });
        auto ready = std::find_if(trail.begin(), trail.end(), [](const auto& m) { return m.first == "server_ready"; });
        if (listening != trail.end()) {
          own.push_back(total - (listening->second - *spawned) / 1e6);
        } else if (!real_agent.empty() && ready != trail.end()) {
          own.push_back(total - (ready->second - *spawned) / 1e6);
        }
      }
    }
    if (failed) break;

    const double total = median(totals);
    const double anchor = median(anchors);
    std::printf("\n%s: frame to first prompt, median %.2f ms (min %.2f, max %.2f); bare spawn %.2f ms\n", kind.label,
                total, *std::min_element(totals.begin(), totals.end()), *std::max_element(totals.begin(), totals.end()),
                anchor);
    std::printf("  %-28s %9s %7s  %s\n", "step (until the mark)", "median ms", "share", "holds");
    for (const auto& [name, note] : kStepNotes) (void)name, (void)note;
    auto show = [&](const std::string& step) {
      auto it = steps.find(step);
      if (it == steps.end()) return;
      const double m = median(it->second);
      std::printf("  %-28s %9.2f %6.1f%%  %s\n", step.c_str(), m, total > 0 ? 100 * m / total : 0,
                  kStepNotes.at(step).c_str());
      bench::result(fmt::format("{} start step {} (ms)", kind.label, step), m, "ms");
    };
    for (const char* step : kSteps) show(step);
    show("agent_has_prompt");
    if (!git_ms.empty()) {
      const double g = median(git_ms);
      std::printf("  (the router's git check alone, as a bare spawn of git: %.2f ms, %.1f%% of the start)\n", g,
                  total > 0 ? 100 * g / total : 0);
      bench::result(fmt::format("{} start: git rev-parse --git-dir by posix_spawn (kept) (ms)", kind.label), g, "ms");
    }
    if (!bind_ms.empty()) {
      const double b = median(bind_ms);
      std::printf("  (the identity record, checked, written and flushed before the launch: %.2f ms, %.1f%% of the start)\n",
                  b, total > 0 ? 100 * b / total : 0);
      bench::result(fmt::format("{} start: identity record written and flushed (kept) (ms)", kind.label), b, "ms");
    }
    bench::result(fmt::format("{} start, frame to first prompt, median (ms)", kind.label), total, "ms");
    bench::result(fmt::format("{} bare spawn to ready, median (ms)", kind.label), anchor, "ms");
    if (kind.minimal) {
      // What is left once the kept steps and the agent's own start are taken out, start by start
      // (each start against the anchor and the kept steps measured right after it).
      const double kept = (git_ms.empty() ? 0 : median(git_ms)) + (bind_ms.empty() ? 0 : median(bind_ms)) +
                          (steps.contains("adapter_prepare_completed") ? median(steps["adapter_prepare_completed"]) : 0);
      const double rest = std::max(0.0, median(own));
      std::printf("  kept steps (git check, bridge preparation, identity record) %.2f ms; the rest of the program %.2f ms\n",
                  kept, rest);
      bench::result(fmt::format("{}: kept steps (git, bridge, identity record) (ms)", kind.label), kept, "ms");
      bench::goal_limit(fmt::format("{} start, program's own share outside the spawn and the kept steps (ms)", kind.label),
                        rest, anchor, 3.0);
      continue;
    }
    bench::goal_ratio(fmt::format("{} start vs bare spawn of the agent (median ms)", kind.label), total, anchor, 3.0,
                      bench::Better::Lower);
    if (std::string_view(kind.adapter) == "opencode_cli") {
      const double own_share = median(own);
      std::printf("  program's own share (all but the agent's launch-to-listening): %.2f ms\n", own_share);
      bench::goal_limit("OpenCode start, program's own share (ms)", own_share, anchor, 300.0);
    }
  }

  auto stopped = app.invoke("main", "companion_stop", json::object());
  stopped.wait_for(20s);
  base::async::default_runtime().block_on([](cc::CompanionHandleSlot& slot) -> asio::awaitable<void> {
    auto locking = slot.mutex.lock();
    auto guard = co_await std::move(locking);
    slot.app.reset();
  }(*core->handle));
  return failed ? 1 : 0;
}
