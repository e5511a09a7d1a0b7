// The program against the real agent programs, with no network: the built program is started
// and attached over its page socket, its companion links to the loopback test service (which hands
// out agent sign-ins), and each agent talks to the loopback model endpoint
// (tests/peers/model_endpoint.js). For each agent the service starts executions through the real
// bridge: a first turn with a tool call to its result, a follow-up into the live runtime, a cancel
// during a streamed answer, and a close (the companion stopped), after which no process of the
// agent's runs is left.
//
//   korvel-conformance AGENTS_BIN WORK_DIR [claude|codex|opencode ...]
//
// AGENTS_BIN holds the installed "claude", "codex" and "opencode"; WORK_DIR is emptied and keeps
// this run's files (model requests, frames, the program's home). Prints one line per check and
// "N passed, N failed"; exits 0 only when every check passed.
#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_lib/lib/generated_context.hpp"
#include "base/net/tls.hpp"
#include "base/process/process.hpp"
#include "peers/agent_sign_ins.hpp"
#include "peers/build_paths.hpp"
#include "peers/child_process.hpp"
#include "peers/page_client.hpp"
#include "peers/test_server.hpp"

namespace conformance {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kAccountToken = "tok-conformance";
constexpr auto kTurnLimit = 120s;

struct CheckFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void require(bool condition, const std::string& what) {
  if (!condition) throw CheckFailed(what);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// ---- processes ----

// Pids of live processes whose environment names one of these executions.
std::vector<int> processes_of(const std::set<std::string>& execution_ids) {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
    const auto paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;  // reaped soon
    const std::string env = read_file(fmt::format("/proc/{}/environ", pid));
    std::size_t start = 0;
    while (start < env.size()) {
      std::size_t stop = env.find('\0', start);
      if (stop == std::string::npos) stop = env.size();
      const std::string_view entry(env.data() + start, stop - start);
      if (entry.starts_with("KORVEL_EXECUTION_ID=") &&
          execution_ids.contains(std::string(entry.substr(std::string_view("KORVEL_EXECUTION_ID=").size())))) {
        out.push_back(static_cast<int>(pid));
        break;
      }
      start = stop + 1;
    }
  }
  ::closedir(dir);
  return out;
}

// The value of `name` in the environment of process `pid`, if set.
std::optional<std::string> environment_of(int pid, std::string_view name) {
  const std::string env = read_file(fmt::format("/proc/{}/environ", pid));
  const std::string prefix = std::string(name) + "=";
  std::size_t start = 0;
  while (start < env.size()) {
    std::size_t stop = env.find('\0', start);
    if (stop == std::string::npos) stop = env.size();
    if (std::string_view(env).substr(start, stop - start).starts_with(prefix)) {
      return env.substr(start + prefix.size(), stop - start - prefix.size());
    }
    start = stop + 1;
  }
  return std::nullopt;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    ::poll(nullptr, 0, 50);
  }
  return true;
}

// ---- the agents ----

struct Agent {
  std::string name;          // "claude"
  std::string adapter_type;  // "claude_cli"
  std::string storage_keys[3];  // the third only where a check needs a runtime of its own
};

const std::vector<Agent>& agents() {
  static const std::vector<Agent> all{
      {"claude", "claude_cli", {"0c0a1b2c-3d4e-4f50-8a61-728394a5b6c7", "0c0a1b2c-3d4e-4f50-8a61-728394a5b6c8",
                                "0c0a1b2c-3d4e-4f50-8a61-728394a5b6c9"}},
      {"codex", "codex_cli", {"1c0a1b2c-3d4e-4f50-8a61-728394a5b6c7", "1c0a1b2c-3d4e-4f50-8a61-728394a5b6c8"}},
      {"opencode", "opencode_cli", {"2c0a1b2c-3d4e-4f50-8a61-728394a5b6c7", "2c0a1b2c-3d4e-4f50-8a61-728394a5b6c8"}},
  };
  return all;
}

// ---- one run ----

class Run {
 public:
  Run(fs::path agents_bin, fs::path work) : agents_bin_(std::move(agents_bin)), work_(std::move(work)) {
    fs::remove_all(work_);
    for (const char* sub : {"home", "run", "config", "data", "project"}) fs::create_directories(work_ / sub);
    fs::permissions(work_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    write_file(work_ / "project" / "hello.txt", "conformance file content\n");
    service_.set_http_handler(sign_ins_.handler());
    frames_log_.open(work_ / "frames.jsonl");
    // The service pings the companion, which ends a link that stays silent for 90 s.
    pinger_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock lock(link_mutex_);
      while (!stop.stop_requested()) {
        if (pinger_wake_.wait_for(lock, stop, 15s, [] { return false; }) || stop.stop_requested()) return;
        if (link_ && link_->is_open()) link_->send_json(json{{"type", "ping"}});
      }
    });
  }

  ~Run() {
    pinger_.request_stop();
    if (pinger_.joinable()) pinger_.join();
    if (program_) {
      (void)program_->signal(SIGTERM);
      if (!program_->wait_for(30s)) (void)program_->kill_group();
    }
  }

  void start_model_endpoint() {
    const fs::path script = fs::path(KORVEL_FIXTURES_DIR).parent_path() / "peers" / "model_endpoint.js";
    model_.emplace(peers::ChildProcess::Options{{"node", script.string(), (work_ / "model-requests.jsonl").string()}, {}, {}});
    const std::string line = model_->read_stdout_line(10s);
    require(line.starts_with("listening "), "model endpoint did not start: " + line);
    model_port_ = line.substr(std::string_view("listening ").size());
    const std::string base = "http://127.0.0.1:" + model_port_;
    write_file(work_ / "codex-home" / "config.toml",
               fmt::format("model = \"conformance-model\"\n"
                           "model_provider = \"loopback\"\n\n"
                           "[model_providers.loopback]\n"
                           "name = \"Loopback\"\n"
                           "base_url = \"{}/v1\"\n"
                           "wire_api = \"responses\"\n",
                           base));
    json opencode = {
        {"$schema", "https://opencode.ai/config.json"},
        {"provider",
         {{"loopback",
           {{"npm", "@ai-sdk/openai-compatible"},
            {"name", "Loopback"},
            {"options", {{"baseURL", base + "/v1"}, {"apiKey", "sk-conformance"}}},
            {"models", {{"conformance-model", {{"name", "Conformance model"}}}}}}}}},
        {"model", "loopback/conformance-model"},
        {"small_model", "loopback/conformance-model"},
        {"autoupdate", false},
        {"share", "disabled"}};
    write_file(work_ / "opencode.json", opencode.dump(2));
  }

  void launch_program() {
    base::process::Command cmd({KORVEL_BINARY});
    cmd.set_env("XDG_RUNTIME_DIR", (work_ / "run").string())
        .set_env("XDG_CONFIG_HOME", (work_ / "config").string())
        .set_env("XDG_DATA_HOME", (work_ / "data").string())
        .set_env("HOME", (work_ / "home").string())
        .set_env("PATH", agents_bin_.string() + ":/usr/local/bin:/usr/bin:/bin")
        .remove_env("KORVEL_CLAUDE_SIGN_IN_URL_FILE")
        .stdio(base::process::Stdio::Null, base::process::Stdio::Null, base::process::Stdio::Inherit);
    auto child = base::process::spawn(cmd);
    require(child.has_value(), "spawn the program: " + (child ? std::string() : child.error()));
    program_.emplace(std::move(*child));
    const fs::path socket = work_ / "run" / std::string(app_lib::lib::kIdentifier) / "page.sock";
    require(wait_until(
                [&] {
                  struct stat st {};
                  return ::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
                },
                60s),
            "the program serves no page socket");
    page_.emplace(socket);
    require(page_->attach("main") == json{{"attached", "main"}}, "attach to the page socket");
    const json stored = page_->call("store_auth_token", {{"token", kAccountToken}});
    require(stored.contains("ok"), "store_auth_token: " + stored.dump());
  }

  // companion_start through the page, the link's hello and the capabilities answer.
  void start_companion() {
    const json started = page_->call("companion_start", {{"token", kAccountToken}, {"apiUrl", service_.http_url("")}}, 60s);
    require(started.contains("ok"), "companion_start: " + started.dump());
    auto link = service_.wait_for_connection(30s);
    {
      std::lock_guard lock(link_mutex_);
      link_ = link;
    }
    require(link_->request().header("authorization") == "Bearer " + std::string(kAccountToken), "link authorization");
    const json hello = link_->wait_for_json(30s);
    require(hello.value("type", "") == "companion.connected", "first frame: " + hello.dump());
    link_->send_json(json{{"type", "companion.capabilities"}, {"data", {{"capabilities", json::array()}}}});
  }

  // companion_stop through the page; the link ends with a normal close.
  void stop_companion() {
    const json stopped = page_->call("companion_stop", json::object(), 60s);
    require(stopped.contains("ok"), "companion_stop: " + stopped.dump());
    const auto close = link_->wait_for_close(30s);
    require(close.code == 1000, fmt::format("link closed with {} {}", close.code, close.reason));
    drain_frames();
  }

  json start_data(const Agent& agent, const std::string& execution_id, int storage, const std::string& prompt) const {
    json env_vars = json::object();
    const std::string base = "http://127.0.0.1:" + model_port_;
    if (agent.name == "claude") {
      env_vars = {{"ANTHROPIC_BASE_URL", base},
                  {"ANTHROPIC_API_KEY", "sk-conformance"},
                  {"DISABLE_TELEMETRY", "1"},
                  {"DISABLE_AUTOUPDATER", "1"},
                  {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
    } else if (agent.name == "codex") {
      env_vars = {{"CODEX_HOME", (work_ / "codex-home").string()}};
    } else {
      env_vars = {{"OPENCODE_CONFIG", (work_ / "opencode.json").string()},
                  {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
                  {"OPENCODE_DISABLE_LSP_DOWNLOAD", "true"}};
    }
    return {{"execution_id", execution_id},
            {"adapter_type", agent.adapter_type},
            {"agent_key", "builder"},
            {"project_id", "proj-conformance"},
            {"runtime_storage_key", agent.storage_keys[storage]},
            {"cwd", (work_ / "project").string()},
            {"prompt", prompt},
            {"env_vars", env_vars}};
  }

  void send(const std::string& type, json data) { link_->send_json(json{{"type", type}, {"data", std::move(data)}}); }

  // The frames of one execution up to the first that `last` accepts (or a failure); each terminal
  // frame is acknowledged as the service does.
  std::vector<json> frames_until(const std::string& execution_id, const std::function<bool(const json&)>& last,
                                 std::chrono::milliseconds limit = kTurnLimit) {
    std::vector<json> out;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (left <= 0ms) throw CheckFailed(fmt::format("no end of {} within {} s; frames: {}", execution_id,
                                                     limit.count() / 1000, types(out)));
      json frame;
      try {
        frame = next_frame(left);
      } catch (const peers::WaitTimeout&) {
        if (!link_->is_open()) {
          const auto close = link_->wait_for_close(0ms);
          throw CheckFailed(fmt::format("the link ended ({} {}) after {}; links so far: {}", close.code, close.reason,
                                        types(out), service_.connections().size()));
        }
        continue;
      }
      if (!frame.contains("data") || !frame["data"].is_object() ||
          frame["data"].value("execution_id", "") != execution_id) {
        continue;
      }
      out.push_back(frame);
      if (last(frame) || frame.value("type", "") == "execution.failed") return out;
    }
  }

  json next_frame(std::chrono::milliseconds limit) {
    json frame = link_->wait_for_json(limit);
    frames_log_ << frame.dump() << '\n';
    frames_log_.flush();
    const std::string type = frame.value("type", "");
    if ((type == "execution.completed" || type == "execution.failed") && frame["data"].contains("terminal_delivery_id")) {
      send("execution.terminal.ack", {{"execution_id", frame["data"]["execution_id"]},
                                      {"terminal_delivery_id", frame["data"]["terminal_delivery_id"]}});
    }
    return frame;
  }

  void drain_frames() {
    for (;;) {
      try {
        (void)next_frame(0ms);
      } catch (const std::exception&) {
        return;
      }
    }
  }

  static std::string types(const std::vector<json>& frames) {
    std::string out;
    for (const auto& f : frames) {
      if (!out.empty()) out += ", ";
      out += f.value("type", "?");
    }
    return out;
  }

  // Model requests logged so far whose scripted turn was `turn`.
  std::vector<json> model_requests(std::string_view turn) const {
    std::vector<json> out;
    std::istringstream lines(read_file(work_ / "model-requests.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      auto entry = json::parse(line, nullptr, false);
      if (!entry.is_discarded() && entry.value("turn", "") == turn) out.push_back(std::move(entry));
    }
    return out;
  }

  const fs::path& work() const { return work_; }
  int program_pid() const { return program_ ? program_->pid() : -1; }

 private:
  fs::path agents_bin_;
  fs::path work_;
  peers::TestServer service_;
  peers::AgentSignIns sign_ins_{kAccountToken};
  std::optional<peers::ChildProcess> model_;
  std::string model_port_;
  std::optional<base::process::Child> program_;
  std::optional<peers::PageClient> page_;
  std::mutex link_mutex_;  // guards which link is current (the pinger reads it)
  std::shared_ptr<peers::WsConnection> link_;
  std::condition_variable_any pinger_wake_;
  std::jthread pinger_;
  std::ofstream frames_log_;
};

// ---- the checks ----

struct Outcome {
  int passed = 0;
  int failed = 0;
};

void report(Outcome& outcome, const std::string& name, const std::function<void()>& check) {
  try {
    check();
    ++outcome.passed;
    std::cout << "ok    " << name << std::endl;
  } catch (const std::exception& e) {
    ++outcome.failed;
    std::cout << "FAIL  " << name << ": " << e.what() << std::endl;
  }
}

bool is_completed(const json& frame) { return frame.value("type", "") == "execution.completed"; }

void require_no_failure(const std::vector<json>& frames) {
  for (const auto& f : frames) {
    require(f.value("type", "") != "execution.failed", "execution.failed: " + f["data"].dump());
    require(!(f["data"].is_object() && f["data"].value("error_kind", "") == "transport_error"),
            "transport failure: " + f.dump());
  }
}

void check_agent(Run& run, const Agent& agent, Outcome& outcome) {
  const std::string first = "conf-" + agent.name + "-first";
  const std::string follow = "conf-" + agent.name + "-follow";
  const std::string cancel = "conf-" + agent.name + "-cancel";
  const std::string stale = "conf-" + agent.name + "-stale";
  bool linked = false;
  report(outcome, agent.name + ": companion links to the service", [&] {
    run.start_companion();
    linked = true;
  });
  if (!linked) return;

  report(outcome, agent.name + ": first turn with a tool call to its result", [&] {
    const auto tool_results_before = run.model_requests("text").size();
    const std::string file = (run.work() / "project" / "hello.txt").string();
    run.send("execution.start", run.start_data(agent, first, 0, "conformance:tool " + file));
    auto frames = run.frames_until(first, is_completed);
    require_no_failure(frames);
    require(frames.front().value("type", "") == (agent.name == "claude" ? "execution.accepted" : "execution.status"),
            "first frame: " + run.types(frames));
    bool delivered = false;
    for (const auto& f : frames) delivered = delivered || f.value("type", "") == "execution.prompt_delivered";
    require(delivered, "no execution.prompt_delivered: " + run.types(frames));
    // A server kind names its session (thread) in the terminal frame. A fresh Claude Code run
    // keeps the start's own session id (none here), and its forwarded lines carry none: its
    // session shows as the forwarded system/init line.
    if (agent.name == "claude") {
      bool init = false;
      for (const auto& f : frames) {
        const json& event = f["data"].is_object() && f["data"].contains("event") ? f["data"]["event"] : json();
        init = init || (f.value("type", "") == "stream.event" && event.is_object() &&
                         event.value("type", "") == "system" && event.value("subtype", "") == "init");
      }
      require(init, "no system/init event reached the service: " + run.types(frames));
    } else {
      require(!frames.back()["data"].value("cli_session_id", "").empty(),
              "execution.completed names no session: " + frames.back().dump());
    }
    // The tool's result reaches the service among the turn's events.
    bool tool_output = false;
    for (const auto& f : frames) {
      tool_output = tool_output || (f.value("type", "") == "stream.event" &&
                                    f["data"].dump().find("tool_result") != std::string::npos &&
                                    f["data"].dump().find("conformance file content") != std::string::npos);
    }
    require(tool_output, "no tool result with the file's content among the events: " + run.types(frames));
    require(!run.model_requests("tool").empty(), "the agent never asked the model for a turn with tools");
    // The agent runs with the sign-in the service handed out for this run.
    const auto pids = processes_of({first});
    require(!pids.empty(), "no live agent process after the first turn");
    const auto key = environment_of(pids.front(), "KORVEL_API_KEY");
    require(key && key->starts_with("agent-secret-"), "the agent's KORVEL_API_KEY is not a handed-out sign-in");
    require(run.model_requests("text").size() > tool_results_before, "the tool's result never reached the model");
  });

  report(outcome, agent.name + ": follow-up turn into the live runtime", [&] {
    run.send("execution.start", run.start_data(agent, follow, 0, "conformance: a follow-up"));
    auto frames = run.frames_until(follow, is_completed);
    require_no_failure(frames);
    require(!processes_of({first}).empty(), "the first runtime's process is gone");
  });

  report(outcome, agent.name + ": cancel during a streamed answer", [&] {
    const auto long_before = run.model_requests("long").size();
    run.send("execution.start", run.start_data(agent, cancel, 1, "conformance:long"));
    require(wait_until([&] { return run.model_requests("long").size() > long_before; }, kTurnLimit),
            "the agent never asked for the long answer");
    // Some of the answer has reached the service (Claude Code, which is not asked for partial
    // messages, shows nothing before the whole message: there a second of streaming is waited).
    if (agent.name == "claude") {
      ::poll(nullptr, 0, 1000);
    } else {
      auto streamed = run.frames_until(cancel, [](const json& f) {
        return f.value("type", "") == "stream.event" && f["data"].dump().find("Line 3 of a long") != std::string::npos;
      });
      require_no_failure(streamed);
    }
    require(!processes_of({cancel}).empty(), "no agent process for the cancelled execution");
    run.send("execution.cancel", {{"execution_id", cancel}});
    auto frames = run.frames_until(cancel, [](const json& f) {
      const std::string type = f.value("type", "");
      return type == "execution.completed" || type == "execution.failed";
    }, 60s);
    require(!frames.empty(), "no frame for the cancelled execution");
    for (const auto& f : frames) {
      require(!(f["data"].is_object() && f["data"].value("error_kind", "") == "transport_error"),
              "transport failure: " + f.dump());
    }
    require(wait_until([&] { return processes_of({cancel}).empty(); }, 20s),
            "the cancelled runtime's processes are still running");
  });

  if (agent.name == "claude") {
    // Claude Code refuses to resume a conversation it does not have; the execution starts again
    // with a fresh conversation and ends with that run's result.
    report(outcome, "claude: a resumed conversation the agent does not have starts fresh", [&] {
      json data = run.start_data(agent, stale, 2, "conformance: a follow-up");
      data["resume"] = true;
      data["cli_session_id"] = "7d3e2f1a-0b9c-4d8e-a7f6-5e4d3c2b1a09";
      run.send("execution.start", data);
      auto frames = run.frames_until(stale, is_completed);
      require_no_failure(frames);
      int accepted = 0;
      for (const auto& f : frames) accepted += f.value("type", "") == "execution.accepted" ? 1 : 0;
      require(accepted == 2, "not started a second time: " + run.types(frames));
    });
  }

  report(outcome, agent.name + ": close leaves no process behind", [&] {
    run.stop_companion();
    require(wait_until([&] { return processes_of({first, follow, cancel, stale}).empty(); }, 20s),
            fmt::format("processes left: {}", fmt::join(processes_of({first, follow, cancel, stale}), " ")));
  });
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: korvel-conformance AGENTS_BIN WORK_DIR [claude|codex|opencode ...]\n";
    return 2;
  }
  base::net::keep_tls_through_exit();
  std::set<std::string> wanted(argv + 3, argv + argc);
  Outcome outcome;
  try {
    Run run(fs::absolute(argv[1]), fs::absolute(argv[2]));
    bool ready = false;
    report(outcome, "model endpoint and program start", [&] {
      run.start_model_endpoint();
      run.launch_program();
      ready = true;
    });
    if (ready) {
      for (const auto& agent : agents()) {
        if (wanted.empty() || wanted.contains(agent.name)) check_agent(run, agent, outcome);
      }
    }
  } catch (const std::exception& e) {
    ++outcome.failed;
    std::cout << "FAIL  run: " << e.what() << std::endl;
  }
  std::cout << outcome.passed << " passed, " << outcome.failed << " failed" << std::endl;
  return outcome.failed == 0 ? 0 : 1;
}

}  // namespace conformance

int main(int argc, char** argv) { return conformance::main(argc, argv); }
