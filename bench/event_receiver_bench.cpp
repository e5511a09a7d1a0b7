// The local event receiver against its anchor, in one run: the receiver (in a child process of its
// own, on the program's runtime, its connections on the runtime's lanes) and nginx (one worker, a
// fixed 200) are loaded by the same client, wrk, with keep-alive connections: GET /health and a
// 240-byte POST /mcp-error, at 1, 16 and 64 connections. Both servers run on the same two CPUs
// (their process trees pinned alike; the client on the others). CPU per request is the server
// process's user and system time over the requests it answered; requests per CPU-second (its
// inverse) is the throughput per core.
//
//   bench_event_receiver_bench [seconds-per-round (default 2; three rounds each)]
//   bench_event_receiver_bench --serve      (the receiver child: prints its port, runs until stdin ends)
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "app_lib/companion_core/event_receiver/server.hpp"
#include "app_lib/companion_core/event_receiver/token.hpp"
#include "goal.hpp"

extern char** environ;

namespace {

namespace er = app_lib::companion_core::event_receiver;
namespace fs = std::filesystem;

// ---- the receiver child ----

int serve() {
  base::async::Runtime rt;  // the program's shape: 4 workers and 2 lanes, on which it serves
  auto started = rt.block_on(er::start_receiver(rt.executor(), std::make_shared<er::EventReceiverState>(),
                                                er::ReceiverOptions{.port = 0, .lanes = rt.lanes()}));
  if (!started) {
    std::fprintf(stderr, "receiver did not start: %s\n", started.error().c_str());
    return 1;
  }
  // Its port, then the token its guarded routes require for the benchmark's execution (the load
  // client sends it).
  std::printf("%u\n%s\n", static_cast<unsigned>((*started)->port()),
              er::execution_token("3f1c2a9e-5b7d-4c1e-9a2f-bench0000001").c_str());
  std::fflush(stdout);
  char sink[64];
  while (::read(0, sink, sizeof sink) > 0) {
  }
  (*started)->abort().wait_for(std::chrono::seconds(5));
  return 0;
}

// ---- processes ----

struct Child {
  pid_t pid = -1;
  int in = -1;   // our end of its stdin
  int out = -1;  // our end of its stdout
};

Child spawn(const std::vector<std::string>& argv, bool quiet) {
  int to[2], from[2];
  if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from[1], 1);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child c;
  if (::posix_spawnp(&c.pid, args[0], &actions, nullptr, args.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(to[0]);
  ::close(from[1]);
  c.in = to[1];
  c.out = from[0];
  return c;
}

std::string read_all(int fd) {
  std::string out;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
  return out;
}

std::string read_line(int fd) {
  std::string out;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') out += c;
  return out;
}

void finish(Child& c) {
  if (c.in >= 0) ::close(c.in);
  if (c.pid > 0) {
    ::kill(c.pid, SIGTERM);
    int status;
    ::waitpid(c.pid, &status, 0);
  }
  if (c.out >= 0) ::close(c.out);
  c = {};
}

// User and system time of a process and its threads, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::strtod(f.c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The server's processes: the given one and its children (nginx's worker).
double tree_cpu_seconds(pid_t pid) {
  double total = cpu_seconds(pid);
  std::ifstream children(fmt::format("/proc/{}/task/{}/children", pid, pid));
  pid_t child;
  while (children >> child) total += cpu_seconds(child);
  return total;
}

// The CPUs this process may use, in order.
std::vector<int> usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  return cpus;
}

// Where the servers and the load client run: both servers on the last two CPUs this process may
// use, the client on the others, so that it never takes a server's CPU from it. Both "" (not
// pinned) when it may use fewer than three.
struct Placement {
  std::string servers;
  std::string client;
};

Placement placement() {
  std::vector<int> cpus = usable_cpus();
  if (cpus.size() < 3) return {};
  Placement out{fmt::format("{},{}", cpus[cpus.size() - 2], cpus.back()), {}};
  cpus.resize(cpus.size() - 2);
  for (int c : cpus) out.client += (out.client.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// `argv` started on `cpus` (taskset execs it: the pid is the server's own).
std::vector<std::string> pinned(const std::string& cpus, std::vector<std::string> argv) {
  if (cpus.empty()) return argv;
  argv.insert(argv.begin(), {"taskset", "-c", cpus});
  return argv;
}

// ---- nginx ----

struct Nginx {
  fs::path dir;
  Child proc;
  unsigned port = 0;
};

std::optional<Nginx> start_nginx(const fs::path& dir, const std::string& cpus) {
  Nginx n;
  n.dir = dir / "nginx";
  fs::create_directories(n.dir);
  ::chmod(n.dir.c_str(), 0755);
  // A free port: bind 0, read it, close (the short race is harmless here).
  {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    n.port = ntohs(a.sin_port);
    ::close(s);
  }
  const std::string conf = fmt::format(
      R"({user}worker_processes 1;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{port};
    location = /health {{ default_type application/json; return 200 '{{"status":"ok"}}'; }}
    location = /mcp-error {{ default_type application/json; return 200 '{{"status":"ok"}}'; }}
  }}
}}
)",
      fmt::arg("user", ::geteuid() == 0 ? "user root;\n" : ""), fmt::arg("dir", n.dir.string()),
      fmt::arg("port", n.port));
  std::ofstream(n.dir / "nginx.conf") << conf;
  n.proc = spawn(pinned(cpus, {"nginx", "-c", (n.dir / "nginx.conf").string(), "-p", n.dir.string()}), false);
  if (n.proc.pid <= 0) return std::nullopt;
  // Ready once it answers.
  for (int i = 0; i < 200; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(n.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (up) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  finish(n.proc);
  return std::nullopt;
}

// ---- the load client ----

struct Load {
  double requests_per_second = 0;
  double requests = 0;
  double p50_us = 0;
  double p99_us = 0;
  bool failed = false;
};

double latency_us(const std::string& text) {
  double v = std::strtod(text.c_str(), nullptr);
  if (text.ends_with("ms")) return v * 1000;
  if (text.ends_with("us")) return v;
  if (text.ends_with("s")) return v * 1e6;
  return v;
}

std::string g_client_cpus;  // where the load client runs (see placement)

Load run_wrk(unsigned port, const std::string& path, const fs::path& script, std::size_t connections, int seconds) {
  const std::size_t threads = connections == 1 ? 1 : connections <= 16 ? 2 : 4;
  std::vector<std::string> argv = {"wrk",
                                   "--latency",
                                   "-t" + std::to_string(threads),
                                   "-c" + std::to_string(connections),
                                   "-d" + std::to_string(seconds) + "s"};
  if (!script.empty()) argv.insert(argv.end(), {"-s", script.string()});
  argv.push_back(fmt::format("http://127.0.0.1:{}{}", port, path));
  Child c = spawn(pinned(g_client_cpus, argv), true);
  ::close(c.in);
  c.in = -1;
  const std::string out = read_all(c.out);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  ::close(c.out);
  Load load;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "Requests/sec:") load.requests_per_second = std::strtod(second.c_str(), nullptr);
    if (first == "50%") load.p50_us = latency_us(second);
    if (first == "99%") load.p99_us = latency_us(second);
    if (line.find("requests in") != std::string::npos) load.requests = std::strtod(first.c_str(), nullptr);
    if (line.find("Non-2xx") != std::string::npos || line.find("Socket errors") != std::string::npos) load.failed = true;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || load.requests == 0) load.failed = true;
  if (load.failed) std::fprintf(stderr, "wrk output:\n%s\n", out.c_str());
  return load;
}

struct Measured {
  Load load;
  double cpu_us_per_request = 0;
};

Measured measure(pid_t server, unsigned port, const std::string& path, const fs::path& script, std::size_t conns,
                 int seconds) {
  const double before = tree_cpu_seconds(server);
  Measured m;
  m.load = run_wrk(port, path, script, conns, seconds);
  const double after = tree_cpu_seconds(server);
  if (m.load.requests > 0) m.cpu_us_per_request = (after - before) * 1e6 / m.load.requests;
  return m;
}

constexpr int kRounds = 3;

// Each figure's median over the rounds (figure by figure: the rounds are alike, not paired).
Measured median_of(std::vector<Measured> rounds) {
  auto median = [&](auto field) {
    std::vector<double> v;
    for (const auto& m : rounds) v.push_back(field(m));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  Measured out;
  out.load.requests_per_second = median([](const Measured& m) { return m.load.requests_per_second; });
  out.load.requests = median([](const Measured& m) { return m.load.requests; });
  out.load.p50_us = median([](const Measured& m) { return m.load.p50_us; });
  out.load.p99_us = median([](const Measured& m) { return m.load.p99_us; });
  out.cpu_us_per_request = median([](const Measured& m) { return m.cpu_us_per_request; });
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--serve") return serve();
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  ::signal(SIGPIPE, SIG_IGN);

  char temp_name[] = "/tmp/korvel-receiver-bench-XXXXXX";
  if (!::mkdtemp(temp_name)) return 1;
  const fs::path dir = temp_name;
  ::chmod(dir.c_str(), 0755);

  // A 240-byte MCP error report.
  std::string body = R"({"server":"korvel-desktop","tool":"desktop_click","error_type":"ToolError","execution_id":"3f1c2a9e-5b7d-4c1e-9a2f-bench0000001","message":"element not found: )";
  body += std::string(240 - body.size() - 2, 'x') + "\"}";
  const Placement place = placement();
  const std::string& cpus = place.servers;
  g_client_cpus = place.client;
  std::printf("servers on CPUs %s, the load client on %s\n", cpus.empty() ? "(any)" : cpus.c_str(),
              g_client_cpus.empty() ? "(any)" : g_client_cpus.c_str());
  Child receiver = spawn(pinned(cpus, {fs::read_symlink("/proc/self/exe").string(), "--serve"}), true);
  const unsigned receiver_port = static_cast<unsigned>(std::strtoul(read_line(receiver.out).c_str(), nullptr, 10));
  const std::string token = read_line(receiver.out);
  // The report comes with the token, as the agents' tool servers send it (nginx ignores it).
  const fs::path post_script = dir / "post.lua";
  std::ofstream(post_script) << "wrk.method = \"POST\"\nwrk.body = '" << body
                             << "'\nwrk.headers[\"Content-Type\"] = \"application/json\"\nwrk.headers[\""
                             << er::kDesktopTokenHeader << "\"] = \"" << token << "\"\n";
  if (receiver.pid <= 0 || receiver_port == 0) {
    std::fprintf(stderr, "the receiver child did not start\n");
    return 1;
  }
  auto nginx = start_nginx(dir, cpus);
  if (!nginx) {
    std::fprintf(stderr, "nginx did not start (scripts/bench installs nginx-light)\n");
    finish(receiver);
    return 1;
  }

  std::printf("%-16s %5s | %-10s %9s %8s %8s %9s | %-10s %9s %8s %8s %9s\n", "request", "conns", "receiver",
              "req/s", "p50 us", "p99 us", "cpu us/rq", "nginx", "req/s", "p50 us", "p99 us", "cpu us/rq");
  bool failed = false;
  struct Case {
    const char* name;
    const char* path;
    fs::path script;
  };
  const std::vector<Case> cases = {{"GET /health", "/health", {}}, {"POST /mcp-error", "/mcp-error", post_script}};
  for (const auto& c : cases) {
    for (std::size_t conns : {std::size_t{1}, std::size_t{16}, std::size_t{64}}) {
      // Warm both, then measure them in turns, so that a burst of load on the shared machine
      // falls on both alike; each figure is the median of its rounds.
      measure(receiver.pid, receiver_port, c.path, c.script, conns, 1);
      measure(nginx->proc.pid, nginx->port, c.path, c.script, conns, 1);
      std::vector<Measured> our_rounds, anchor_rounds;
      for (int round = 0; round < kRounds; ++round) {
        our_rounds.push_back(measure(receiver.pid, receiver_port, c.path, c.script, conns, seconds));
        anchor_rounds.push_back(measure(nginx->proc.pid, nginx->port, c.path, c.script, conns, seconds));
      }
      const Measured ours = median_of(our_rounds);
      const Measured anchor = median_of(anchor_rounds);
      for (const auto& m : our_rounds) failed = failed || m.load.failed;
      for (const auto& m : anchor_rounds) failed = failed || m.load.failed;
      std::printf("%-16s %5zu | %-10s %9.0f %8.1f %8.1f %9.1f | %-10s %9.0f %8.1f %8.1f %9.1f\n", c.name, conns, "",
                  ours.load.requests_per_second, ours.load.p50_us, ours.load.p99_us, ours.cpu_us_per_request, "",
                  anchor.load.requests_per_second, anchor.load.p50_us, anchor.load.p99_us, anchor.cpu_us_per_request);
      const std::string what = fmt::format("{}, {} conn", c.name, conns);
      bench::result("receiver " + what + " req/s", ours.load.requests_per_second, "req/s");
      bench::result("nginx " + what + " req/s", anchor.load.requests_per_second, "req/s");
      bench::result("receiver " + what + " p99", ours.load.p99_us, "us");
      bench::result("receiver " + what + " CPU per request", ours.cpu_us_per_request, "us");
      bench::result("nginx " + what + " CPU per request", anchor.cpu_us_per_request, "us");
      // Requests per CPU-second: the throughput per core, whatever number of cores each used.
      const double ours_per_core = ours.cpu_us_per_request > 0 ? 1e6 / ours.cpu_us_per_request : 0;
      const double anchor_per_core = anchor.cpu_us_per_request > 0 ? 1e6 / anchor.cpu_us_per_request : 0;
      bench::result("receiver " + what + " requests per CPU-second", ours_per_core, "req/s");
      bench::result("nginx " + what + " requests per CPU-second", anchor_per_core, "req/s");
      bench::goal_ratio("receiver CPU/request vs nginx: " + what, ours.cpu_us_per_request,
                        anchor.cpu_us_per_request, 1.2, bench::Better::Lower);
      bench::goal_ratio("receiver req/s per core vs nginx: " + what, ours_per_core, anchor_per_core, 1.0,
                        bench::Better::Higher);
    }
  }
  finish(receiver);
  finish(nginx->proc);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (failed) std::fprintf(stderr, "some requests failed (see the wrk output above)\n");
  return failed ? 1 : 0;
}
