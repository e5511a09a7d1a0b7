// The program against the real agent programs, with no network: the built program is started
// and attached over its page socket, its companion links to the loopback test service (which hands
// out agent sign-ins), and each agent talks to the loopback model endpoint
// (tests/peers/model_endpoint.js). For each agent the service starts executions through the real
// bridge: a first turn with a tool call to its result, a follow-up into the live runtime, a cancel
// during a streamed answer, and a close (the companion stopped), after which no process of the
// agent's runs is left. The program runs on a private test desktop (Xvfb, openbox, the session
// and accessibility buses) holding the GTK3 probe windows and mousepad, with the user's consent to
// desktop control given, so the agents' desktop actions through korvel-core act on real windows.
// Standing in for the service and the web UI, the driver hands every presentation an agent posts
// to the overlay page of its display over the page socket and plays that page: the foreground
// input of the typing and clicking turns runs only once the overlay acknowledged its step drawn,
// and a pointer step only once the overlay, as the user, allowed Korvel's cursor there.
//
//   korvel-conformance AGENTS_BIN WORK_DIR [claude|codex|opencode ...]
//
// AGENTS_BIN holds the installed "claude", "codex" and "opencode"; WORK_DIR is emptied and keeps
// this run's files (model requests, frames, the program's home). Prints one line per check: "ok",
// "FAIL" (the program failed the check) or "AGENT" (the agent program itself failed, shown by a
// probe of the agent alone or by what the program had already done), then
// "N passed, N failed, N agent failures". Exits 0 when every check passed, 1 when the program
// failed a check, 3 when only the agents failed.
#include <dirent.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/server_endpoints.hpp"
#include "app_lib/desktop_consent/input_consent.hpp"
#include "app_lib/lib/generated_context.hpp"
#include "base/net/tls.hpp"
#include "base/process/capture.hpp"
#include "base/process/process.hpp"
#include "app_lib/companion_core/runtime_models.hpp"
#include "app_lib/companion_core/runtime_models/claude.hpp"
#include "app_lib/companion_core/runtime_models/opencode.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/text/utf8.hpp"
#include "peers/agent_sign_ins.hpp"
#include "peers/build_paths.hpp"
#include "peers/child_process.hpp"
#include "peers/page_client.hpp"
#include "peers/test_server.hpp"
#include "platform/desktop/x11.hpp"
#include "../desktop/session.hpp"

namespace conformance {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kAccountToken = "tok-conformance";
constexpr auto kTurnLimit = 120s;

struct CheckFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The agent program itself failed, not the program under test.
struct AgentFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A short note a check adds to its "ok" line (what it measured).
thread_local std::string check_note;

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
  Run(fs::path agents_bin, fs::path work) : agents_bin_(work / "agents-bin"), work_(std::move(work)) {
    fs::remove_all(work_);
    for (const char* sub : {"home", "run", "config", "data", "project"}) fs::create_directories(work_ / sub);
    // The agents are found through links of this run's own, so a check can take one away.
    fs::create_directories(agents_bin_);
    for (const char* name : {"claude", "codex", "opencode"}) fs::create_symlink(agents_bin / name, agents_bin_ / name);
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

  // The test desktop and its windows; the program started afterwards runs on it. The probe window
  // is shown first and mousepad after it, so mousepad is in front.
  void start_desktop() {
    auto session = desktop_session::Session::start();
    require(session.has_value(), "the test desktop could not start: " + (session ? std::string() : session.error()));
    desktop_ = std::move(*session);
    const std::string probe = std::string(KORVEL_FIXTURES_DIR) + "/desktop/probe_window.py";
    auto shown = desktop_->launch({"/usr/bin/python3", probe, "entry"}, "ready");
    require(shown.has_value(), "the probe window: " + (shown ? std::string() : shown.error()));
    auto button = desktop_->launch({"/usr/bin/python3", probe, "button"}, "ready");
    require(button.has_value(), "the button probe window: " + (button ? std::string() : button.error()));
    write_file(work_ / "notes.txt", "first line\n");
    auto editor = desktop_->launch({"mousepad", (work_ / "notes.txt").string()});
    require(editor.has_value(), "mousepad: " + (editor ? std::string() : editor.error()));
    auto opened = platform::desktop::open_x11(desktop_->display());
    require(opened.has_value(), "the test desktop's display: " + (opened ? std::string() : opened.error()));
    screen_ = *opened;
    require(wait_until([&] { return front_title().ends_with(" - Mousepad"); }, 30s), "mousepad never came to the front");
    // The user's consent to desktop control, where the program reads it.
    auto consented = app_lib::desktop_consent::write_consent_in(work_ / "data" / std::string(app_lib::lib::kIdentifier), true,
                                                                 static_cast<std::uint64_t>(::time(nullptr)));
    require(consented.has_value(), "the desktop consent: " + (consented ? std::string() : consented.error()));
  }

  // The title of the test desktop's front window ("" when none).
  std::string front_title() const {
    if (!screen_) return "";
    auto front = screen_->foreground_window();
    if (!front) return "";
    auto facts = screen_->window_facts(*front);
    return facts ? facts->title : "";
  }
  // The title of the first window whose title starts with `prefix` ("" when none).
  std::string title_starting(std::string_view prefix) const {
    if (!screen_) return "";
    auto windows = screen_->top_level_windows();
    if (!windows) return "";
    for (auto w : *windows) {
      auto facts = screen_->window_facts(w);
      if (facts && facts->title.starts_with(prefix)) return facts->title;
    }
    return "";
  }
  // Brings the window whose title starts with `prefix` to the front, as the user would.
  bool bring_forward(std::string_view prefix) {
    auto windows = screen_->top_level_windows();
    if (!windows) return false;
    for (auto w : *windows) {
      auto facts = screen_->window_facts(w);
      if (facts && facts->title.starts_with(prefix)) (void)screen_->request_foreground(w);
    }
    return wait_until([&] { return front_title().starts_with(prefix); }, 10s);
  }
  // Puts mousepad back in front (as the user would) before a turn that focuses another window.
  void bring_editor_forward() {
    auto windows = screen_->top_level_windows();
    if (!windows) return;
    for (auto w : *windows) {
      auto facts = screen_->window_facts(w);
      if (facts && facts->title.ends_with(" - Mousepad")) (void)screen_->request_foreground(w);
    }
    (void)wait_until([&] { return front_title().ends_with(" - Mousepad"); }, 10s);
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
            // The loopback model takes pictures, as a vision model does.
            {"models",
             {{"conformance-model",
               {{"name", "Conformance model"},
                {"attachment", true},
                {"modalities", {{"input", {"text", "image"}}, {"output", {"text"}}}}}}}}}}}},
        {"model", "loopback/conformance-model"},
        {"small_model", "loopback/conformance-model"},
        {"autoupdate", false},
        {"share", "disabled"}};
    write_file(work_ / "opencode.json", opencode.dump(2));
    // Direct sessions start their own servers from the program's environment (without
    // CODEX_HOME): the user's own configuration, in the home and config folders.
    fs::create_directories(work_ / "home" / ".codex");
    fs::copy_file(work_ / "codex-home" / "config.toml", work_ / "home" / ".codex" / "config.toml",
                  fs::copy_options::overwrite_existing);
    write_file(work_ / "config" / "opencode" / "opencode.json", opencode.dump(2));
    // The checkout a direct session works in.
    fs::create_directories(work_ / "repo");
    write_file(work_ / "repo" / "README.md", "conformance checkout\n");
    auto init = base::process::run_and_capture({"git", "init", "-q", (work_ / "repo").string()});
    require(init && init->status.success(), "git init of the direct-session checkout");
  }

  static std::string npm_cache() {
    if (const char* cache = std::getenv("npm_config_cache"); cache != nullptr && *cache != '\0') return cache;
    const char* home = std::getenv("HOME");
    return (fs::path(home != nullptr ? home : "/root") / ".npm").string();
  }

  // The environment the program runs with, which its agents inherit through the bridge. Codex's
  // home is this user's choice, not the service's: the bridge takes it from here.
  std::map<std::string, std::string> program_env() const {
    std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", (work_ / "run").string()},
            {"XDG_CONFIG_HOME", (work_ / "config").string()},
            {"XDG_DATA_HOME", (work_ / "data").string()},
            {"HOME", (work_ / "home").string()},
            {"PATH", agents_bin_.string() + ":/usr/local/bin:/usr/bin:/bin"},
            {"CODEX_HOME", (work_ / "codex-home").string()},
            // A direct session's headless Claude Code inherits the program's environment: the
            // user's own model settings.
            {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + model_port_},
            {"ANTHROPIC_API_KEY", "sk-conformance"},
            {"DISABLE_TELEMETRY", "1"},
            {"DISABLE_AUTOUPDATER", "1"},
            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
            // The setup runs' npm installs from this user's npm cache, never the network.
            {"npm_config_cache", npm_cache()},
            {"npm_config_offline", "true"}};
    if (desktop_) {
      env["DISPLAY"] = desktop_->display();
      env["DBUS_SESSION_BUS_ADDRESS"] = desktop_->bus_address();
    }
    return env;
  }

  void launch_program() {
    base::process::Command cmd({KORVEL_BINARY});
    for (const auto& [name, value] : program_env()) cmd.set_env(name, value);
    cmd.remove_env("KORVEL_CLAUDE_SIGN_IN_URL_FILE")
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

  // The service's run settings for the agent's environment.
  json env_vars(const Agent& agent) const {
    const std::string base = "http://127.0.0.1:" + model_port_;
    if (agent.name == "claude") {
      return {{"ANTHROPIC_BASE_URL", base},
              {"ANTHROPIC_API_KEY", "sk-conformance"},
              {"DISABLE_TELEMETRY", "1"},
              {"DISABLE_AUTOUPDATER", "1"},
              {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
    }
    if (agent.name == "codex") return json::object();
    return {{"OPENCODE_CONFIG", (work_ / "opencode.json").string()},
            {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
            {"OPENCODE_DISABLE_LSP_DOWNLOAD", "true"}};
  }

  json start_data(const Agent& agent, const std::string& execution_id, int storage, const std::string& prompt) const {
    return {{"execution_id", execution_id},
            {"adapter_type", agent.adapter_type},
            {"agent_key", "builder"},
            {"project_id", "proj-conformance"},
            {"runtime_storage_key", agent.storage_keys[storage]},
            {"cwd", (work_ / "project").string()},
            {"prompt", prompt},
            {"env_vars", env_vars(agent)}};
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

  // Frames of one execution, appended to `out`, until `done` holds (true), or a terminal frame
  // (execution.completed or execution.failed) arrives or `limit` passes (false).
  bool collect_frames(const std::string& execution_id, std::vector<json>& out, const std::function<bool()>& done,
                      std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      const std::string last = out.empty() ? std::string() : out.back().value("type", "");
      if (last == "execution.failed" || last == "execution.completed") return false;
      json frame;
      try {
        frame = next_frame(200ms);
      } catch (const peers::WaitTimeout&) {
        if (!link_->is_open()) throw CheckFailed("the link ended after " + types(out));
        continue;
      }
      if (frame.contains("data") && frame["data"].is_object() &&
          frame["data"].value("execution_id", "") == execution_id) {
        out.push_back(frame);
      }
    }
    return true;
  }

  // The next frame of `type` for which `match` holds, within `limit`; other frames go by.
  json frame_of(std::string_view type, const std::function<bool(const json&)>& match, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
      json frame;
      try {
        frame = next_frame(200ms);
      } catch (const peers::WaitTimeout&) {
        continue;
      }
      if (frame.value("type", "") == type && frame["data"].is_object() && match(frame["data"])) return frame["data"];
    }
    throw CheckFailed(fmt::format("no {} frame within {} s", type, limit.count() / 1000));
  }

  // The direct-session frames of one start: its result and, after a success, its turn's end.
  std::vector<json> direct_session_frames(const std::string& request_id, std::chrono::milliseconds limit) {
    std::vector<json> out;
    std::string thread;
    bool ended = false;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!(!thread.empty() && ended)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (left <= 0ms) throw CheckFailed("no end of the direct session within the limit; frames: " + types(out));
      json frame;
      try {
        frame = next_frame(std::min(left, 1000ms));
      } catch (const peers::WaitTimeout&) {
        continue;
      }
      const std::string type = frame.value("type", "");
      if (!type.starts_with("direct_session.")) continue;
      out.push_back(frame);
      const json& data = frame["data"];
      if (type == "direct_session.start.result" && data.value("request_id", "") == request_id) {
        require(!data.contains("error"), "direct_session.start.result: " + data.dump());
        thread = data.value("thread_id", "");
        require(!thread.empty(), "no thread in " + data.dump());
      }
      if (type == "direct_session.event" && (data.value("event", "") == "turn_end" || data.value("event", "") == "turn_failed"))
        ended = true;
    }
    return out;
  }

  // Direct-session frames until `done` holds for the frames so far.
  std::vector<json> direct_frames_until(const std::function<bool(const std::vector<json>&)>& done,
                                        std::chrono::milliseconds limit) {
    std::vector<json> out;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done(out)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (left <= 0ms) throw CheckFailed("not within the limit; direct-session frames: " + types(out));
      json frame;
      try {
        frame = next_frame(std::min(left, 1000ms));
      } catch (const peers::WaitTimeout&) {
        continue;
      }
      if (frame.value("type", "").starts_with("direct_session.")) out.push_back(frame);
    }
    return out;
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
    // The service hands every presentation on to the overlay pages.
    if (type == "mcp.event" && frame["data"].is_object() && frame["data"].value("event", json()).is_object() &&
        frame["data"]["event"].value("action", "") == "presentation.sequence") {
      play_presentation(frame["data"]["event"]);
    }
    return frame;
  }

  // What the overlay made of one presentation: the answers of its commands, in order.
  struct Played {
    std::string execution_id;
    std::string presentation_id;
    std::vector<std::pair<std::string, json>> answers;  // command, answer line
    bool failed = false;
  };

  // The overlay page of a display, as the web UI plays it: each step drawn and acknowledged
  // rendered (naming the step's interaction when it has one), the interaction then asked of the
  // program, and the last step acknowledged completed; a refusal fails the delivery, as the page
  // reports a step it could not play.
  void play_presentation(const json& event) {
    Played played{event.value("execution_id", ""), event.value("presentation_id", ""), {}, false};
    const json steps = event.value("steps", json::array());
    for (std::size_t i = 0; i < steps.size() && !played.failed; ++i) {
      const json& step = steps[i];
      const json display = step.value("target_display_id", json());
      if (!display.is_number_unsigned()) {
        played.answers.emplace_back("draw", json{{"error", "the step names no display: " + step.dump()}});
        played.failed = true;
        break;
      }
      peers::PageClient& overlay = overlay_of(display.get<std::uint32_t>());
      const json ids = {{"presentationId", played.presentation_id},
                        {"executionId", played.execution_id},
                        {"stepId", step.value("step_id", "")},
                        {"displayId", display},
                        {"ownerEpoch", owner_epoch_of(overlay)}};
      auto ask = [&](const std::string& command, const std::string& key, json record) {
        json answer = overlay.call(command, {{key, std::move(record)}}, 150s);
        played.answers.emplace_back(command, answer);
        if (!answer.contains("error")) return true;
        json failure = ids;
        failure["reason"] = answer["error"];
        played.answers.emplace_back("fail_presentation_delivery",
                                    overlay.call("fail_presentation_delivery", {{"failure", failure}}));
        played.failed = true;
        return false;
      };
      json rendered = ids;
      rendered["state"] = "rendered";
      const json interaction = step.value("interaction", json());
      if (interaction.is_object()) {
        rendered["interactionAction"] = interaction.value("action", "");
        rendered["interactionParams"] = interaction.value("params", json());
      }
      if (!ask("acknowledge_presentation_delivery", "acknowledgement", rendered)) break;
      if (interaction.is_object()) {
        json run = ids;
        run["action"] = interaction.value("action", "");
        run["params"] = interaction.value("params", json());
        // While the input waits, the overlay answers cursor control as the user does.
        const std::int64_t call = overlay.start_call("desktop_foreground_action", {{"interaction", run}});
        json answer = overlay.await_answer(call, 150s, [&](const json& e) { on_overlay_event(overlay, e, played); });
        played.answers.emplace_back("desktop_foreground_action", answer);
        if (answer.contains("error")) {
          json failure = ids;
          failure["reason"] = answer["error"];
          played.answers.emplace_back("fail_presentation_delivery",
                                      overlay.call("fail_presentation_delivery", {{"failure", failure}}));
          played.failed = true;
          break;
        }
      }
      if (i + 1 == steps.size()) {
        json completed = ids;
        completed["state"] = "completed";
        ask("acknowledge_presentation_delivery", "acknowledgement", completed);
      }
    }
    played_.push_back(std::move(played));
  }

  // An event the overlay page gets while a step's input waits: a new owner epoch is noted; a
  // pointer confirmation is allowed, as the user allows Korvel's cursor, and reported drawn on the
  // display that shows it.
  void on_overlay_event(peers::PageClient& from, const json& event, Played& played) {
    const std::string name = event.value("event", "");
    const json payload = event.value("payload", json());
    if (name == "korvel://owner-changed" && payload.is_object() && payload.value("epoch", json()).is_number_unsigned()) {
      overlay_epochs_[&from] = payload["epoch"].get<std::uint64_t>();
      return;
    }
    if (name != "korvel://cursor-control" || !payload.is_object() || payload.value("phase", "") != "confirm") return;
    const std::string request = payload.value("requestId", "");
    const json display = payload.value("displayId", json());
    if (request.empty() || !display.is_number_unsigned() || !confirmed_.insert(request).second) return;
    peers::PageClient& shown = overlay_of(display.get<std::uint32_t>());
    const json ids = {{"requestId", request}, {"displayId", display}, {"ownerEpoch", overlay_epochs_[&shown]}};
    json allow = ids;
    allow["allow"] = true;
    played.answers.emplace_back("cursor_control_respond", shown.call("cursor_control_respond", allow, 30s));
    played.answers.emplace_back("cursor_control_ready", shown.call("cursor_control_ready", ids, 30s));
  }

  // The presentations the overlay played for one execution so far.
  std::vector<Played> played_for(const std::string& execution_id) const {
    std::vector<Played> out;
    for (const auto& p : played_)
      if (p.execution_id == execution_id) out.push_back(p);
    return out;
  }

  // The page socket client of a display's overlay, attached on first use.
  peers::PageClient& overlay_of(std::uint32_t display) {
    auto& client = overlays_[display];
    if (!client) {
      client = std::make_unique<peers::PageClient>(work_ / "run" / std::string(app_lib::lib::kIdentifier) / "page.sock");
      const std::string label = fmt::format("display-{}", display);
      const json attached = client->attach_with_scripts(label);
      require(attached.value("attached", "") == label, "attach the overlay page " + label);
      // As the page reads its globals when it loads: the owner epoch its overlay was built with.
      static const std::regex epoch_global(R"(window\.__KORVEL_OWNER_EPOCH__ = (\d+);)");
      for (const auto& script : attached.value("scripts", json::array())) {
        std::smatch m;
        const std::string text = script.is_string() ? script.get<std::string>() : std::string();
        if (std::regex_search(text, m, epoch_global)) overlay_epochs_[client.get()] = std::stoull(m[1].str());
      }
    }
    return *client;
  }

  // The owner epoch the overlay page knows: the last "korvel://owner-changed" it received, else
  // the epoch a run starts with.
  std::uint64_t owner_epoch_of(peers::PageClient& overlay) {
    std::uint64_t& epoch = overlay_epochs_[&overlay];
    for (;;) {
      json event;
      try {
        event = overlay.next_event(0ms);
      } catch (const peers::WaitTimeout&) {
        return epoch;
      }
      if (event.value("event", "") == "korvel://owner-changed" && event["payload"].value("epoch", json()).is_number_unsigned())
        epoch = event["payload"]["epoch"].get<std::uint64_t>();
    }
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

  // Every model request logged so far, in order.
  std::vector<json> all_model_requests() const {
    std::vector<json> out;
    std::istringstream lines(read_file(work_ / "model-requests.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      auto entry = json::parse(line, nullptr, false);
      if (!entry.is_discarded()) out.push_back(std::move(entry));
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

  // Model requests for an agent turn (with tools offered, unlike titles and summaries) so far.
  std::size_t model_turn_requests() const {
    std::size_t n = 0;
    for (const char* turn : {"text", "tool", "long"}) {
      for (const json& entry : model_requests(turn)) {
        const json body = entry.value("body", json());
        if (body.is_object() && body.contains("tools") && body["tools"].is_array() && !body["tools"].empty()) ++n;
      }
    }
    return n;
  }

  const fs::path& work() const { return work_; }
  peers::PageClient& page() { return *page_; }
  const fs::path& agents_bin() const { return agents_bin_; }
  int program_pid() const { return program_ ? program_->pid() : -1; }

 private:
  fs::path agents_bin_;
  fs::path work_;
  // (The sign-ins outlive the service that answers with them.)
  peers::AgentSignIns sign_ins_{kAccountToken};
  peers::TestServer service_;
  std::optional<peers::ChildProcess> model_;
  std::string model_port_;
  std::unique_ptr<desktop_session::Session> desktop_;  // ends after the program (declared before it)
  std::shared_ptr<platform::desktop::Desktop> screen_;  // the driver's own view of the test desktop
  std::optional<base::process::Child> program_;
  std::optional<peers::PageClient> page_;
  std::map<std::uint32_t, std::unique_ptr<peers::PageClient>> overlays_;  // the overlay pages by display
  std::map<const peers::PageClient*, std::uint64_t> overlay_epochs_;
  std::set<std::string> confirmed_;  // the cursor-control requests the overlay allowed
  std::vector<Played> played_;  // what the overlay pages played, in order
  std::mutex link_mutex_;  // guards which link is current (the pinger reads it)
  std::shared_ptr<peers::WsConnection> link_;
  std::condition_variable_any pinger_wake_;
  std::jthread pinger_;
  std::ofstream frames_log_;
};

// ---- the agent alone ----

// The program's budget for OpenCode's server to answer its health check.
constexpr auto kOpenCodeReadyBudget = 6s;

std::string base64(std::string_view in) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int shift : {18, 12, 6, 0}) out += kDigits[(v >> shift) & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    for (int shift : {18, 12, 6}) out += kDigits[(v >> shift) & 63];
    out += "=";
  }
  return out;
}

// A port on 127.0.0.1 that was free a moment ago, found as the program finds its agents' ports.
int free_port() {
  auto port = app_lib::companion_core::cli_runner::server_endpoints::find_free_local_port();
  return port ? *port : 0;
}

// The status of GET `path` on 127.0.0.1:`port`, or 0 when nothing answers within a second.
int http_status(int port, const std::string& path, const std::string& authorization) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: {}\r\nConnection: close\r\n\r\n", path, port,
        authorization);
    char reply[64] = {};
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
        ::recv(fd, reply, sizeof reply - 1, 0) > 12 && std::string_view(reply).starts_with("HTTP/1.")) {
      status = std::atoi(reply + 9);
    }
  }
  ::close(fd);
  return status;
}

// OpenCode's server started alone, as the program starts it (the program's environment, the
// service's run settings, fresh credentials, a free port) and as on its first start (home, data,
// state, cache and configuration folders new and empty): the time until it answered its health
// check with a 2xx status, or nothing within `limit`.
std::optional<std::chrono::milliseconds> opencode_ready_time(const Run& run, const Agent& agent,
                                                             std::chrono::milliseconds limit = 30s) {
  const int port = free_port();
  const std::string password = "conformance-probe";
  base::process::Command cmd({(run.agents_bin() / "opencode").string(), "serve", "--hostname", "127.0.0.1", "--port",
                              std::to_string(port)});
  for (const auto& [name, value] : run.program_env()) cmd.set_env(name, value);
  static int probes = 0;
  const fs::path fresh = run.work() / fmt::format("opencode-probe-{}", ++probes);
  for (const auto& [name, sub] : std::map<std::string, std::string>{{"HOME", "home"},
                                                                    {"XDG_DATA_HOME", "data"},
                                                                    {"XDG_CONFIG_HOME", "config"},
                                                                    {"XDG_STATE_HOME", "state"},
                                                                    {"XDG_CACHE_HOME", "cache"}}) {
    fs::create_directories(fresh / sub);
    cmd.set_env(name, (fresh / sub).string());
  }
  const json settings = run.env_vars(agent);
  for (const auto& [name, value] : settings.items()) cmd.set_env(name, value.get<std::string>());
  cmd.set_env("OPENCODE_SERVER_USERNAME", "opencode").set_env("OPENCODE_SERVER_PASSWORD", password);
  cmd.dir(run.work() / "project");
  cmd.stdio(base::process::Stdio::Null, base::process::Stdio::Null, base::process::Stdio::Null);
  cmd.own_process_group = true;
  const auto started = std::chrono::steady_clock::now();
  auto child = base::process::spawn(cmd);
  if (!child) return std::nullopt;
  const std::string authorization = "Basic " + base64("opencode:" + password);
  std::optional<std::chrono::milliseconds> ready;
  while (std::chrono::steady_clock::now() - started < limit && !child->try_wait()) {
    const int status = http_status(port, "/health", authorization);
    if (status >= 200 && status < 300) {
      ready = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      break;
    }
    ::poll(nullptr, 0, 100);
  }
  (void)child->kill_group();
  return ready;
}

// The last lines of OpenCode's own log that report an error, for a failure message.
std::string opencode_log_errors(const Run& run) {
  std::optional<fs::path> newest;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(run.work() / "data" / "opencode" / "log", ec)) {
    if (!newest || entry.last_write_time() > fs::last_write_time(*newest)) newest = entry.path();
  }
  if (!newest) return "";
  // OpenCode's next start rewrites its log: a copy keeps it for reading afterwards.
  static int copies = 0;
  const fs::path kept = run.work() / fmt::format("opencode-at-failure-{}.log", ++copies);
  fs::copy_file(*newest, kept, fs::copy_options::overwrite_existing, ec);
  if (!ec) newest = kept;
  std::vector<std::string> errors;
  std::string last;
  std::istringstream lines(read_file(*newest));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("level=ERROR") != std::string::npos) errors.push_back(line.substr(0, 300));
    if (!line.empty()) last = line.substr(0, 300);
  }
  if (errors.empty()) return fmt::format("; its log {} reports no error and ends with: {}", newest->string(), last);
  if (errors.size() > 3) errors.erase(errors.begin(), errors.end() - 3);
  return fmt::format("; its log {} ends its errors with: {}", newest->string(), fmt::join(errors, " | "));
}

// ---- the checks ----

struct Outcome {
  int passed = 0;
  int failed = 0;
  int agent_failed = 0;
};

void report(Outcome& outcome, const std::string& name, const std::function<void()>& check) {
  check_note.clear();
  try {
    check();
    ++outcome.passed;
    std::cout << "ok    " << name << (check_note.empty() ? "" : " (" + check_note + ")") << std::endl;
  } catch (const AgentFault& e) {
    ++outcome.agent_failed;
    std::cout << "AGENT " << name << ": " << e.what() << std::endl;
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

// As require_no_failure; a failure that the agent program itself caused is told apart. OpenCode's
// server not answering within the program's budget is OpenCode's own when the same server, started
// alone right afterwards from a fresh state, does not answer within that budget either.
void require_no_failure(const Run& run, const Agent& agent, const std::vector<json>& frames) {
  for (const auto& f : frames) {
    if (f.value("type", "") != "execution.failed" || agent.name != "opencode") continue;
    const std::string error = f["data"].value("error", "");
    if (error.find("OpenCode server not ready after") == std::string::npos) continue;
    const auto alone = opencode_ready_time(run, agent);
    const std::string took = alone ? fmt::format("{:.1f} s", alone->count() / 1000.0) : std::string("over 30 s");
    if (!alone || *alone > kOpenCodeReadyBudget) {
      throw AgentFault(fmt::format("OpenCode's own failure: \"{}\"; its server started alone from a fresh state "
                                   "answered its health check after {} (the program waits {} s)",
                                   error, took, kOpenCodeReadyBudget.count()));
    }
    throw CheckFailed(fmt::format("execution.failed: {}; OpenCode's server started alone from a fresh state answered "
                                  "after {}",
                                  f["data"].dump(), took));
  }
  require_no_failure(frames);
}

bool has_frame(const std::vector<json>& frames, std::string_view type) {
  for (const auto& f : frames) {
    if (f.value("type", "") == type) return true;
  }
  return false;
}

// What the agent itself left undone: the prompt was delivered (the agent's server or input took it)
// and the model endpoint never got the turn's request (`asked` false).
std::string undone_by_agent(const Run& run, const Agent& agent, const std::vector<json>& frames, bool asked,
                            std::string_view what) {
  if (!has_frame(frames, "execution.prompt_delivered") || asked) return "";
  const std::string ended = is_completed(frames.back()) ? "; it ended the turn (execution.completed)"
                                                        : fmt::format(" within {} s", kTurnLimit.count());
  return fmt::format("{}'s own failure: it took the prompt (execution.prompt_delivered) but never asked the model "
                     "for {}{}{}",
                     agent.name, what, ended, agent.name == "opencode" ? opencode_log_errors(run) : std::string());
}

// The frames of a turn up to its execution.completed (or a failure). A turn that ends, or does not
// end in time, without the agent asking the model after it took the prompt is the agent's own
// failure; so is one left queued behind an earlier turn the agent itself never finished
// (`behind_undone`).
// `requests_before`: the model's turn requests counted before the turn was started.
std::vector<json> turn_frames(Run& run, const Agent& agent, const std::string& execution_id,
                              std::size_t requests_before, bool behind_undone = false) {
  std::vector<json> frames;
  const bool ended = run.collect_frames(
      execution_id, frames, [&] { return !frames.empty() && is_completed(frames.back()); }, kTurnLimit);
  if (ended || frames.empty() || frames.back().value("type", "") != "execution.failed") {
    // Completed, or still running: either way without a word to the model after taking the prompt.
    const bool asked = run.model_turn_requests() > requests_before;
    const std::string undone = undone_by_agent(run, agent, frames, asked, "the turn");
    if (!undone.empty()) throw AgentFault(undone);
  }
  if (!ended && (frames.empty() || frames.back().value("type", "") != "execution.failed")) {
    if (behind_undone && has_frame(frames, "execution.queued") && !has_frame(frames, "execution.prompt_delivered")) {
      throw AgentFault(fmt::format("{}'s own failure: the turn waits queued behind the earlier turn that {} never "
                                   "finished; frames: {}",
                                   agent.name, agent.name, Run::types(frames)));
    }
    throw CheckFailed(fmt::format("no end of {} within {} s; frames: {}", execution_id, kTurnLimit.count(),
                                  Run::types(frames)));
  }
  return frames;
}

// The service's questions about a checkout on this computer, answered by the linked program
// without any agent: a workspace inspection, and the watch of a GitHub frame. Once per run.
void check_folder_frames(Run& run, Outcome& outcome) {
  static bool checked = false;
  if (checked) return;
  checked = true;
  const fs::path repo = run.work() / "watched";
  fs::create_directories(repo);
  write_file(repo / "notes.md", "watched checkout\n");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"init", "-q", "-b", "main"}, {"add", "notes.md"}, {"commit", "-q", "-m", "First"}}) {
    std::vector<std::string> argv = {"git", "-C", repo.string(), "-c", "user.name=Conformance", "-c",
                                     "user.email=conformance@example.invalid", "-c", "commit.gpgsign=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = base::process::run_and_capture(argv);
    if (!ran || !ran->status.success()) {
      report(outcome, "service: the watched checkout", [&] { require(false, "git " + args.front() + " failed"); });
      return;
    }
  }
  report(outcome, "service: workspace.inspect of a checkout is answered", [&] {
    run.send("workspace.inspect", {{"request_id", "conf-inspect"}, {"path", repo.string()}});
    const json answer = run.frame_of("workspace.inspect.result",
                                     [](const json& d) { return d.value("request_id", "") == "conf-inspect"; }, 20s);
    require(answer.value("exists", false) && answer.value("is_git", false) && answer.value("branch", "") == "main" &&
                answer.value("head", json()).is_string() && answer.value("uncommitted_count", -1) == 0 &&
                answer["error"].is_null(),
            "answer: " + answer.dump());
    check_note = "branch main at " + answer["head"].get<std::string>() + ", clean";
  });
  report(outcome, "service: a GitHub frame of a checkout is watched", [&] {
    run.send("github_frame.ready", {{"frame_id", "conf-frame"},
                                    {"project_id", "conf-project"},
                                    {"cwd", repo.string()},
                                    {"default_base_branch", "main"}});
    const json update = run.frame_of(
        "frame.update", [](const json& d) { return d.value("frame_id", "") == "conf-frame"; }, 30s);
    require(update.value("project_id", "") == "conf-project" && update.contains("content"), "update: " + update.dump());
    check_note = "frame.update: " + update["content"].dump().substr(0, 120);
  });
}

// A turn with one small PNG attached, into the live runtime: the agent hands the picture to the
// model in its own wire format (Messages API image block, Responses API input image, chat
// completions image part), which the loopback model endpoint logs with the request.
void check_image_turn(Run& run, const Agent& agent, Outcome& outcome) {
  report(outcome, agent.name + ": an attached image reaches the model", [&] {
    static constexpr const char* kPng =
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
    const std::string id = "conf-" + agent.name + "-image";
    const std::size_t requests_before = run.model_turn_requests();
    const std::size_t logged_before = run.all_model_requests().size();
    json data = run.start_data(agent, id, 0, "conformance: what is in this picture?");
    data["images"] = json::array(
        {{{"data_url", std::string("data:image/png;base64,") + kPng}, {"original_filename", "dot.png"}}});
    run.send("execution.start", data);
    auto frames = turn_frames(run, agent, id, requests_before);
    require_no_failure(run, agent, frames);
    const auto requests = run.all_model_requests();
    bool exact = false, image = false;
    std::string last;
    for (std::size_t i = logged_before; i < requests.size(); ++i) {
      last = requests[i]["body"].dump();
      exact = exact || last.find(kPng) != std::string::npos;
      image = image || last.find("\"input_image\"") != std::string::npos ||
              last.find("\"image_url\"") != std::string::npos || last.find("\"type\":\"image\"") != std::string::npos;
    }
    const std::string tail = last.size() > 800 ? last.substr(last.size() - 800) : last;
    require(exact || image, "no model request carried the image; last request: " + tail);
    check_note = exact ? "the PNG's bytes reached the model" : "an image part (re-encoded by the agent) reached the model";
  });
}

void check_agent(Run& run, const Agent& agent, Outcome& outcome) {
  const std::string first = "conf-" + agent.name + "-first";
  const std::string follow = "conf-" + agent.name + "-follow";
  const std::string cancel = "conf-" + agent.name + "-cancel";
  const std::string stale = "conf-" + agent.name + "-stale";
  const std::string korvel = "conf-" + agent.name + "-korvel";
  const std::string desktop = "conf-" + agent.name + "-desktop";
  const std::string reading = "conf-" + agent.name + "-reading";
  const std::string typing = "conf-" + agent.name + "-typing";
  const std::string clicking = "conf-" + agent.name + "-clicking";
  bool linked = false;
  report(outcome, agent.name + ": companion links to the service", [&] {
    run.start_companion();
    linked = true;
  });
  if (!linked) return;
  check_folder_frames(run, outcome);
  bool first_undone = false;  // the agent itself left the first turn unfinished

  report(outcome, agent.name + ": first turn with a tool call to its result", [&] {
    const auto tool_results_before = run.model_requests("text").size();
    const std::string file = (run.work() / "project" / "hello.txt").string();
    const std::size_t requests_before = run.model_turn_requests();
    run.send("execution.start", run.start_data(agent, first, 0, "conformance:tool " + file));
    std::vector<json> frames;
    try {
      frames = turn_frames(run, agent, first, requests_before);
    } catch (const AgentFault&) {
      first_undone = true;
      throw;
    }
    require_no_failure(run, agent, frames);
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
    const std::size_t requests_before = run.model_turn_requests();
    run.send("execution.start", run.start_data(agent, follow, 0, "conformance: a follow-up"));
    auto frames = turn_frames(run, agent, follow, requests_before, first_undone);
    require_no_failure(run, agent, frames);
    if (first_undone && processes_of({first}).empty()) {
      throw AgentFault(fmt::format("{}'s own failure: the first turn's runtime, which {} never got going, is gone",
                                   agent.name, agent.name));
    }
    require(!processes_of({first}).empty(), "the first runtime's process is gone");
  });

  // The program's own MCP server in the live runtime: the model asks the user through ask_user
  // (the service answers the question it receives) and reports with update_task, both through the
  // local event receiver, under the execution the runtime serves now.
  report(outcome, agent.name + ": korvel-core ask_user and update_task through the receiver", [&] {
    const std::size_t requests_before = run.model_turn_requests();
    run.send("execution.start", run.start_data(agent, korvel, 0, "conformance:korvel"));
    std::vector<json> frames;
    const bool asked = run.collect_frames(
        korvel, frames, [&] { return has_frame(frames, "question.requested"); }, kTurnLimit);
    require_no_failure(run, agent, frames);
    if (!asked) {
      const std::string undone = undone_by_agent(run, agent, frames, run.model_turn_requests() > requests_before,
                                                 "the korvel-core turn");
      if (!undone.empty()) throw AgentFault(undone);
      throw CheckFailed("no question.requested for " + korvel + "; frames: " + run.types(frames));
    }
    json question;
    for (const auto& f : frames) {
      if (f.value("type", "") == "question.requested") question = f["data"];
    }
    require(question.value("question", "") == "Which colour should the report use?",
            "question.requested: " + question.dump());
    require(question.contains("request_id") && question["request_id"].is_string(), "no request_id: " + question.dump());
    run.send("awaiting_input.answered",
             {{"execution_id", korvel}, {"request_id", question["request_id"]}, {"answer", "blue"}});
    auto rest = turn_frames(run, agent, korvel, requests_before);
    require_no_failure(run, agent, rest);
    json update;
    for (const auto& f : rest) {
      const json& data = f["data"];
      if (f.value("type", "") == "mcp.event" && data.value("server", "") == "korvel-core" && data.contains("event") &&
          data["event"].is_object() && data["event"].value("type", "") == "task.update") {
        update = data;
      }
    }
    require(!update.is_null(), "no mcp.event task.update from korvel-core; frames: " + run.types(rest));
    require(update.value("execution_id", "") == korvel, "task.update for another execution: " + update.dump());
    const json task = update["event"].value("data", json::object());
    require(task.value("status", "") == "completed", "task.update status: " + update.dump());
    require(task.value("summary", "").find("blue") != std::string::npos,
            "the user's answer never reached the model: " + update.dump());
    check_note = fmt::format("question {} answered, task.update under {}", question["request_id"].get<std::string>(),
                             korvel);
  });

  // korvel-core's desktop_interact through the receiver and the desktop action executor: the model
  // lists the test desktop's windows, then focuses the probe window by the id it read there.
  report(outcome, agent.name + ": desktop_interact lists windows and focuses the test window", [&] {
    run.bring_editor_forward();
    require(!run.front_title().starts_with("Probe"), "the probe window is in front before the turn");
    const std::size_t requests_before = run.model_turn_requests();
    const std::size_t logged_before = run.all_model_requests().size();
    run.send("execution.start", run.start_data(agent, desktop, 0, "conformance:desktop Probe entry"));
    auto frames = turn_frames(run, agent, desktop, requests_before);
    require_no_failure(run, agent, frames);
    // What the executor answered reaches the model as the tool results of the turn's requests.
    std::string answers;
    bool listed = false, focused = false;
    const auto requests = run.all_model_requests();
    for (std::size_t i = logged_before; i < requests.size(); ++i) {
      const std::string body = requests[i]["body"].dump();
      listed = listed || body.find("get_windows") != std::string::npos;
      focused = focused || body.find("focus_window") != std::string::npos;
      answers = body;
    }
    const std::string tail = answers.size() > 1500 ? answers.substr(answers.size() - 1500) : answers;
    require(listed, "the agent never called desktop_interact get_windows; last request: " + tail);
    require(focused, "the agent never called desktop_interact focus_window; last request: " + tail);
    require(wait_until([&] { return run.front_title() == "Probe entry"; }, 10s),
            "the probe window is not in front (front: " + run.front_title() + "); last request: " + tail);
    check_note = "focused \"" + run.front_title() + "\"";
  });

  // The test window read semantically and the display under the pointer captured, through
  // desktop_interact: the tree's texts and the capture reach the model as tool results.
  report(outcome, agent.name + ": desktop_interact reads the test window and takes a screenshot", [&] {
    const std::size_t requests_before = run.model_turn_requests();
    const std::size_t logged_before = run.all_model_requests().size();
    run.send("execution.start", run.start_data(agent, reading, 0, "conformance:desktop-read Probe entry"));
    auto frames = turn_frames(run, agent, reading, requests_before);
    require_no_failure(run, agent, frames);
    std::string bodies;
    const auto requests = run.all_model_requests();
    for (std::size_t i = logged_before; i < requests.size(); ++i) bodies += requests[i]["body"].dump();
    const std::string tail = bodies.size() > 1500 ? bodies.substr(bodies.size() - 1500) : bodies;
    require(bodies.find("get_ui_tree") != std::string::npos, "the agent never called get_ui_tree: " + tail);
    require(bodies.find("snapshot_id") != std::string::npos && bodies.find("hello probe") != std::string::npos,
            "the semantic tree of the probe window never reached the model: " + tail);
    require(bodies.find("screenshot_cursor_screen") != std::string::npos, "the agent never asked for a screenshot: " + tail);
    // An agent may keep a long tool output in a file of its own and hand the model its path.
    bool captured = bodies.find("capture_id") != std::string::npos;
    for (std::size_t at = bodies.find("Full output saved to: "); !captured && at != std::string::npos;
         at = bodies.find("Full output saved to: ", at + 1)) {
      const std::size_t from = at + std::string_view("Full output saved to: ").size();
      const std::string path = bodies.substr(from, bodies.find_first_of("\\\n \"", from) - from);
      std::error_code ec;
      if (fs::exists(path, ec)) captured = read_file(path).find("capture_id") != std::string::npos;
    }
    require(captured, "no registered capture reached the model: " + tail);
    check_note = "tree with the entry's text, a registered capture";
  });

  // A sentence typed into mousepad through desktop_interact: the paste at the editor's caret and
  // its save key each go as a visible step that the overlay draws and then asks the program to
  // run; the editor's saved file then holds the sentence.
  report(outcome, agent.name + ": desktop_interact types a sentence into mousepad", [&] {
    run.bring_editor_forward();
    const std::string title = run.front_title();
    require(title.ends_with(" - Mousepad"), "mousepad is not in front: " + title);
    const std::string sentence = fmt::format("Typed by {} through Korvel.", agent.name);
    const std::size_t requests_before = run.model_turn_requests();
    run.send("execution.start", run.start_data(agent, typing, 0, "conformance:desktop-type " + title + " | " + sentence));
    auto frames = turn_frames(run, agent, typing, requests_before);
    require_no_failure(run, agent, frames);
    const auto played = run.played_for(typing);
    std::string answers;
    for (const auto& p : played)
      for (const auto& [command, answer] : p.answers) answers += command + " " + answer.dump().substr(0, 300) + "; ";
    std::vector<std::string> actions;
    for (const auto& p : played)
      for (const auto& [command, answer] : p.answers)
        if (command == "desktop_foreground_action" && answer.contains("ok")) actions.push_back(answer["ok"].value("action", "?"));
    require(played.size() >= 2, fmt::format("{} presentation(s) reached the overlay: {}", played.size(), answers));
    for (const auto& p : played) require(!p.failed, "the overlay could not play a step: " + answers);
    const fs::path file = run.work() / "notes.txt";
    require(wait_until([&] { return read_file(file).find(sentence) != std::string::npos; }, 10s),
            "the saved file does not hold the sentence: \"" + read_file(file) + "\"; overlay: " + answers);
    check_note = fmt::format("{} steps run by the overlay, saved file holds the sentence", actions.size());
  });

  // The probe's button pressed through desktop_interact: the click, aimed at the button's element,
  // goes as a visible step; the overlay draws it, allows Korvel's cursor when cursor control asks,
  // and the click lands at the element's live centre, which the window's title counts.
  report(outcome, agent.name + ": desktop_interact clicks a button of the test window", [&] {
    require(run.bring_forward("Probe button"), "the button probe window did not come to the front");
    const std::string before = run.title_starting("Probe button");
    const int presses = before.starts_with("Probe button: pressed ") ? std::stoi(before.substr(22)) : 0;
    const std::size_t requests_before = run.model_turn_requests();
    run.send("execution.start", run.start_data(agent, clicking, 0, "conformance:desktop-click Probe button | Press me"));
    auto frames = turn_frames(run, agent, clicking, requests_before);
    require_no_failure(run, agent, frames);
    const auto played = run.played_for(clicking);
    std::string answers;
    bool asked = false;
    for (const auto& p : played)
      for (const auto& [command, answer] : p.answers) {
        answers += command + " " + answer.dump().substr(0, 300) + "; ";
        asked = asked || command == "cursor_control_respond";
      }
    require(!played.empty(), "no presentation reached the overlay");
    for (const auto& p : played) require(!p.failed, "the overlay could not play a step: " + answers);
    require(asked, "cursor control never asked the user before the click: " + answers);
    const std::string pressed = fmt::format("Probe button: pressed {}", presses + 1);
    require(wait_until([&] { return run.title_starting("Probe button") == pressed; }, 10s),
            "the button was not pressed once (title \"" + run.title_starting("Probe button") + "\"); overlay: " + answers);
    check_note = "the user asked once, the window counts the press";
  });

  report(outcome, agent.name + ": cancel during a streamed answer", [&] {
    const auto long_before = run.model_requests("long").size();
    run.send("execution.start", run.start_data(agent, cancel, 1, "conformance:long"));
    std::vector<json> frames;
    const bool asked =
        run.collect_frames(cancel, frames, [&] { return run.model_requests("long").size() > long_before; }, kTurnLimit);
    require_no_failure(run, agent, frames);
    if (!asked) {
      // The program handed the prompt over and the agent accepted it: what follows is the agent's.
      const std::string undone = undone_by_agent(run, agent, frames, false, "the long answer");
      if (!undone.empty()) throw AgentFault(undone);
      throw CheckFailed("the agent never asked for the long answer; frames: " + run.types(frames));
    }
    const auto answer_started = std::chrono::steady_clock::now();
    // The answer streams for 20 s; its first lines reach the service while the model still writes.
    auto streamed = run.frames_until(cancel, [](const json& f) {
      return f.value("type", "") == "stream.event" && f["data"].dump().find("Line 3 of a long") != std::string::npos;
    });
    require_no_failure(run, agent, streamed);
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              answer_started);
    frames.insert(frames.end(), streamed.begin(), streamed.end());
    require(after < 10s, fmt::format("the answer's first lines reached the service only after {} ms", after.count()));
    if (agent.name == "claude") {
      // Growing snapshots of the message, in order; the complete message comes only at its end.
      std::vector<std::string> snapshots;
      for (const auto& f : frames) {
        const json event = f["data"].value("event", json());
        if (f.value("type", "") != "stream.event" || !event.is_object() || event.value("type", "") != "assistant") {
          continue;
        }
        const json message = event.value("message", json());
        const json content = message.is_object() ? message.value("content", json()) : json();
        const json text = content.is_array() && !content.empty() && content[0].is_object()
                              ? content[0].value("text", json())
                              : json();
        if (!text.is_string()) continue;
        require(event.value("_streaming", false),
                "the complete message reached the service before any snapshot of it: " + event.dump().substr(0, 200));
        require(snapshots.empty() || text.get<std::string>().starts_with(snapshots.back()),
                "a snapshot does not continue the one before it");
        snapshots.push_back(text.get<std::string>());
      }
      require(snapshots.size() >= 2, fmt::format("{} snapshot(s) of the streamed message", snapshots.size()));
      check_note = fmt::format("{} snapshots in order, line 3 after {} ms of a 20 s answer", snapshots.size(),
                               after.count());
    }
    require(!processes_of({cancel}).empty(), "no agent process for the cancelled execution");
    run.send("execution.cancel", {{"execution_id", cancel}});
    auto ended = run.frames_until(cancel, [](const json& f) {
      const std::string type = f.value("type", "");
      return type == "execution.completed" || type == "execution.failed";
    }, 60s);
    require(!ended.empty(), "no frame for the cancelled execution");
    for (const auto& f : ended) {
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

  if (agent.name == "claude") {
    // A headless direct session: a start with its first turn, a send that resumes the session in
    // a new child, and a stop during a streamed answer.
    std::string thread;
    auto event_of = [](const json& f) { return f["data"].value("event", ""); };
    auto turn_over = [&](const std::vector<json>& frames) {
      for (const auto& f : frames)
        if (f["type"] == "direct_session.event" && (event_of(f) == "turn_end" || event_of(f) == "turn_failed"))
          return true;
      return false;
    };
    auto reply_of = [](const std::vector<json>& frames, std::string_view type) {
      for (const auto& f : frames)
        if (f["type"] == type) return f["data"];
      return json();
    };
    auto last_turn = [&](const std::vector<json>& frames) {
      for (auto it = frames.rbegin(); it != frames.rend(); ++it)
        if ((*it)["type"] == "direct_session.event" && (event_of(*it) == "turn_end" || event_of(*it) == "turn_failed"))
          return (*it)["data"];
      return json();
    };
    report(outcome, "claude: direct-session start runs a headless turn", [&] {
      run.send("direct_session.start", {{"request_id", "conf-direct-claude"},
                                        {"provider", "claude"},
                                        {"cwd", (run.work() / "repo").string()},
                                        {"display_name", "Conformance"},
                                        {"message", "conformance: a direct session"}});
      auto frames = run.direct_frames_until(
          [&](const std::vector<json>& f) {
            const json reply = reply_of(f, "direct_session.start.result");
            return reply.contains("error") || (!reply.is_null() && turn_over(f));
          },
          kTurnLimit);
      const json reply = reply_of(frames, "direct_session.start.result");
      require(!reply.contains("error") && reply.value("app_view", "") == "after_turn", "start: " + reply.dump());
      thread = reply.value("thread_id", "");
      const json end = last_turn(frames);
      require(end.value("event", "") == "turn_end", "the turn did not end: " + end.dump());
      require(end.value("full_text", "").find("Hello from the loopback model.") != std::string::npos,
              "the turn's text is not the model's answer: " + end.dump());
      check_note = fmt::format("{} direct-session frames", frames.size());
    });
    report(outcome, "claude: direct-session send resumes the session", [&] {
      require(!thread.empty(), "no session from the start");
      run.send("direct_session.send", {{"request_id", "conf-direct-claude-send"},
                                       {"provider", "claude"},
                                       {"thread_id", thread},
                                       {"cwd", (run.work() / "repo").string()},
                                       {"message", "conformance: a second turn"}});
      auto frames = run.direct_frames_until(
          [&](const std::vector<json>& f) {
            const json reply = reply_of(f, "direct_session.send.result");
            return (!reply.is_null() && !reply.value("accepted", false)) || (!reply.is_null() && turn_over(f));
          },
          kTurnLimit);
      const json reply = reply_of(frames, "direct_session.send.result");
      require(reply.value("accepted", false), "send: " + reply.dump());
      const json end = last_turn(frames);
      require(end.value("event", "") == "turn_end" &&
                  end.value("full_text", "").find("Hello from the loopback model.") != std::string::npos,
              "the turn did not end with the model's answer: " + end.dump());
    });
    report(outcome, "claude: direct-session stop during a streamed answer", [&] {
      require(!thread.empty(), "no session from the start");
      const std::size_t long_before = run.model_requests("long").size();
      run.send("direct_session.send", {{"request_id", "conf-direct-claude-long"},
                                       {"provider", "claude"},
                                       {"thread_id", thread},
                                       {"message", "conformance:long"}});
      auto accepted = run.direct_frames_until(
          [&](const std::vector<json>& f) { return !reply_of(f, "direct_session.send.result").is_null(); }, kTurnLimit);
      require(reply_of(accepted, "direct_session.send.result").value("accepted", false),
              "send: " + reply_of(accepted, "direct_session.send.result").dump());
      // The model streams its long answer (20 s): the stop lands while the turn runs.
      require(wait_until([&] { return run.model_requests("long").size() > long_before; }, kTurnLimit),
              "the agent never asked the model for the long answer");
      std::this_thread::sleep_for(1s);
      run.send("direct_session.stop", {{"request_id", "conf-direct-claude-stop"}, {"provider", "claude"},
                                       {"thread_id", thread}});
      auto frames = run.direct_frames_until(
          [&](const std::vector<json>& f) { return !reply_of(f, "direct_session.stop.result").is_null(); }, 30s);
      const json stopped = reply_of(frames, "direct_session.stop.result");
      require(stopped.value("stopped", false), "stop: " + stopped.dump());
      frames.insert(frames.begin(), accepted.begin(), accepted.end());
      const json end = last_turn(frames);
      require(end.value("event", "") == "turn_failed" && end.value("error", "") == "Turn stopped.",
              "no stopped turn: " + end.dump());
      check_note = fmt::format("{} direct-session frames", frames.size());
    });
  }

  if (agent.name != "claude") {
    report(outcome, agent.name + ": direct-session turn in a checkout", [&] {
      const std::string request_id = "conf-direct-" + agent.name;
      run.send("direct_session.start", {{"request_id", request_id},
                                        {"provider", agent.name},
                                        {"cwd", (run.work() / "repo").string()},
                                        {"message", "conformance: a direct session"}});
      auto frames = run.direct_session_frames(request_id, kTurnLimit);
      const json& last = frames.back()["data"];
      require(last.value("event", "") == "turn_end", "the turn did not end: " + last.dump());
      require(last.value("full_text", "").find("Hello from the loopback model.") != std::string::npos,
              "the turn's text is not the model's answer: " + last.dump());
      check_note = fmt::format("{} direct-session frames", frames.size());
    });
  }

  check_image_turn(run, agent, outcome);
  report(outcome, agent.name + ": close leaves no process behind", [&] {
    run.stop_companion();
    require(wait_until([&] { return processes_of({first, follow, korvel, cancel, stale}).empty(); }, 20s),
            fmt::format("processes left: {}", fmt::join(processes_of({first, follow, korvel, cancel, stale}), " ")));
  });
}

// ---- the agent programs the program publishes ----

// The first line the program prints for --version, trimmed, as the service should see it.
std::string printed_version(const fs::path& program, const std::string& path_env) {
  base::process::Command cmd({program.string(), "--version"});
  cmd.set_env("PATH", path_env);
  base::process::CaptureLimits limits;
  limits.timeout = 30s;
  auto ran = base::process::run_and_capture(cmd, limits);
  if (!ran || ran->timed_out) return "";
  const std::string text = base::text::decode_utf8_lossy(ran->out);
  std::string_view line = std::string_view(text).substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(base::text::trim_white_space(line));
}

// The driver's environment made the program's for a while (the agents read their folders from it).
class ProgramEnvironment {
 public:
  explicit ProgramEnvironment(const std::map<std::string, std::string>& env) {
    for (const auto& [name, value] : env) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ProgramEnvironment() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const json* runtime_of(const json& catalogue, std::string_view type) {
  auto runtimes = catalogue.find("available_runtimes");
  if (runtimes == catalogue.end() || !runtimes->is_array()) return nullptr;
  for (const auto& r : *runtimes)
    if (r.is_object() && r.value("type", "") == type && !r.value("managed", false)) return &r;
  return nullptr;
}

void check_runtimes(Run& run, Outcome& outcome) {
  namespace cc = app_lib::companion_core;
  bool linked = false;
  report(outcome, "runtimes: the agents are published with their versions and models", [&] {
    run.start_companion();
    linked = true;
    // The service asks for a forced refresh; the metadata pass publishes the probed versions.
    run.send("runtime.refresh", {{"force_metadata", true}});
    const std::string path_env = run.program_env().at("PATH");
    std::map<std::string, std::string> versions;
    for (const auto& agent : agents()) versions[agent.adapter_type] = printed_version(run.agents_bin() / agent.name, path_env);
    // Every frame is kept: the one the forced pass publishes may come before the readers below end.
    std::vector<json> seen;
    auto versions_match = [&](const json& d) {
      for (const auto& [type, version] : versions) {
        const json* r = runtime_of(d, type);
        if (r == nullptr || r->value("version", "") != version) return false;
      }
      return true;
    };
    (void)run.frame_of(
        "runtime.refreshed",
        [&](const json& d) {
          seen.push_back(d);
          return versions_match(d);
        },
        300s);
    // The models as the program's readers take them from the agents, run here the same way.
    std::vector<json> claude_models, opencode_models;
    std::optional<std::vector<json>> codex_models;
    {
      ProgramEnvironment env(run.program_env());
      auto& rt = base::async::default_runtime();
      claude_models = rt.block_on(cc::runtime_models::claude::load_catalog((run.agents_bin() / "claude").string(),
                                                                           base::async::real_clock()));
      opencode_models = rt.block_on(cc::runtime_models::opencode::load_models((run.agents_bin() / "opencode").string(),
                                                                              base::async::real_clock()));
      codex_models = cc::runtime_models::codex_models_cache();
    }
    const json expected_claude =
        claude_models.empty() ? json(cc::runtime_models::claude_fallback_models(versions["claude_cli"])) : json(claude_models);
    const json expected_codex = codex_models ? json(*codex_models) : json(cc::runtime_models::codex_fallback_models());
    auto models_match = [&](const json& d) {
      const json models = d.value("available_models", json::object());
      if (models.value("claude_cli", json()) != expected_claude) return false;
      if (models.value("codex_cli", json()) != expected_codex) return false;
      if (opencode_models.empty()) return !models.contains("opencode_cli") || models.contains("opencode_cli:korvel_starter");
      return models.value("opencode_cli", json()) == json(opencode_models);
    };
    json catalogue;
    for (const auto& d : seen)
      if (versions_match(d) && models_match(d)) catalogue = d;
    if (catalogue.is_null()) {
      json last = seen.back();
      try {
        catalogue = run.frame_of(
            "runtime.refreshed",
            [&](const json& d) {
              last = d;
              return versions_match(d) && models_match(d);
            },
            240s);
      } catch (const CheckFailed&) {
        const json& models = last["available_models"];
        throw CheckFailed(fmt::format(
            "no runtime.refreshed with the models the agents list; last: claude_cli {} (expected {}), codex_cli {} "
            "(expected {}), opencode_cli {} (expected {})",
            models.value("claude_cli", json()).size(), expected_claude.size(), models.value("codex_cli", json()).size(),
            expected_codex.size(), models.value("opencode_cli", json()).dump().substr(0, 200),
            json(opencode_models).dump().substr(0, 200)));
      }
    }
    for (const auto& agent : agents()) {
      const json* r = runtime_of(catalogue, agent.adapter_type);
      require(r->value("path", "") == (run.agents_bin() / agent.name).string(), "path: " + r->dump());
      require(r->contains("logged_in") && r->value("update_command", json()).is_string(), "record: " + r->dump());
    }
    const json& models = catalogue["available_models"];
    check_note = fmt::format("claude '{}', codex '{}', opencode '{}'; {} / {} / {} models", versions["claude_cli"],
                             versions["codex_cli"], versions["opencode_cli"], models.value("claude_cli", json()).size(),
                             models.value("codex_cli", json()).size(), models.value("opencode_cli", json()).size());
  });
  if (!linked) return;
  report(outcome, "runtimes: a missing agent is published as missing", [&] {
    const fs::path codex = run.agents_bin() / "codex";
    const fs::path target = fs::read_symlink(codex);
    fs::remove(codex);
    run.send("runtime.refresh", {{"auth_only", true}, {"target_type", "codex_cli"}});
    const json without = run.frame_of(
        "runtime.refreshed", [](const json& d) { return runtime_of(d, "codex_cli") == nullptr; }, 60s);
    fs::create_symlink(target, codex);
    require(!without["available_models"].contains("codex_cli"), "codex_cli models of a missing Codex");
    require(runtime_of(without, "claude_cli") && runtime_of(without, "opencode_cli"), "the others went too: " + without.dump());
    run.send("runtime.refresh", {{"auth_only", true}, {"target_type", "codex_cli"}});
    (void)run.frame_of("runtime.refreshed", [](const json& d) { return runtime_of(d, "codex_cli") != nullptr; }, 60s);
    check_note = "codex_cli left and came back";
  });
  report(outcome, "runtimes: companion stops", [&] { run.stop_companion(); });
}

// The finished event of a setup run; every event of the run on the way is handed to `seen`.
json setup_run_finished(Run& run, const std::string& run_id, std::chrono::seconds limit,
                        const std::function<void(const json&)>& seen = {}) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    require(left.count() > 0, "no finished event of " + run_id);
    json event;
    try {
      event = run.page().next_event(left);
    } catch (const peers::WaitTimeout&) {
      throw CheckFailed("no finished event of " + run_id);
    }
    if (event.value("event", "") != "korvel://runtime-setup-run") continue;
    const json& payload = event["payload"];
    if (payload.value("run_id", "") != run_id) continue;
    if (seen) seen(payload);
    if (payload.value("type", "") == "finished") return payload;
  }
}

// A background setup run installs the real Codex from npm into the program's own prefix, and a
// sign-in of an added Claude login hands its page back through this program's browser helper.
void check_setup_runs(Run& run, Outcome& outcome) {
  fs::path bin;
  report(outcome, "setup run: Codex installed from npm into the program's prefix", [&] {
    const json started = run.page().call(
        "runtime_setup_run_start", {{"request", {{"run_id", "conformance-install"}, {"runtime", "codex"}, {"action", "install"}}}},
        60s);
    require(started.contains("ok"), "runtime_setup_run_start: " + started.dump());
    std::vector<std::string> states;
    const json finished = setup_run_finished(run, "conformance-install", 900s, [&](const json& e) {
      states.push_back(e.value("type", "") == "progress" ? e.value("state", "") : e.value("outcome", ""));
    });
    require(finished == json{{"type", "finished"}, {"run_id", "conformance-install"}, {"outcome", "succeeded"},
                             {"reason", nullptr}, {"exit_code", 0}},
            "finished: " + finished.dump());
    require(states == std::vector<std::string>{"running", "succeeded"}, "events: " + json(states).dump());
    for (const auto& entry : fs::recursive_directory_iterator(run.work() / "data"))
      if (entry.path().filename() == ".bin" && entry.path().parent_path().filename() == "node_modules" &&
          entry.path().parent_path().parent_path().filename() == "agents")
        bin = entry.path();
    require(!bin.empty(), "no agents/node_modules/.bin under the program's data folder");
    auto version = base::process::run_and_capture({(bin / "codex").string(), "--version"});
    require(version && version->status.success(), "the installed codex does not run");
    check_note = base::text::decode_utf8_lossy(std::string_view(version->out).substr(0, 40));
    while (!check_note.empty() && (check_note.back() == '\n' || check_note.back() == '\r')) check_note.pop_back();
  });
  if (bin.empty()) return;
  report(outcome, "setup run: an added login's sign-in page comes back through the browser helper", [&] {
    const json added = run.page().call("cli_login_add", {{"cli", "claude_cli"}, {"name", "Conformance"}});
    require(added.contains("ok"), "cli_login_add: " + added.dump());
    const std::string login_id = added["ok"].value("id", "");
    // The sign-in script stands first on the setup PATH: it asks $BROWSER (this program) to show a
    // sign-in page whose answer goes to a loopback port, then waits for the go-ahead.
    const fs::path go = run.work() / "sign-in-go";
    const fs::path script = bin / "claude";
    write_file(script, "#!/bin/sh\necho 'Opening browser to sign in'\n\"$BROWSER\" "
                       "'https://claude.ai/oauth/authorize?code=true&redirect_uri=http%3A%2F%2Flocalhost%3A54545%2Fcallback'"
                       "\nn=0; while [ ! -e '" + go.string() + "' ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n");
    fs::permissions(script, fs::perms::owner_all);
    const json started = run.page().call(
        "runtime_setup_run_start",
        {{"request", {{"run_id", "conformance-sign-in"}, {"runtime", "claude"}, {"action", "login"},
                      {"executable_path", script.string()}}},
         {"loginId", login_id},
         {"signInWindowTitle", "Conformance sign-in"}},
        60s);
    require(started.contains("ok"), "runtime_setup_run_start: " + started.dump());
    bool page = false;
    const json finished = setup_run_finished(run, "conformance-sign-in", 120s, [&](const json& e) {
      if (e.value("state", "") == "awaiting_browser" && e.value("sign_in_page", false) && !page) {
        page = true;
        write_file(go, "");
      }
    });
    fs::remove(script);
    std::error_code ec;
    fs::remove_all(bin.parent_path().parent_path(), ec);  // the prefix, so the linked agents serve again
    require(page, "no awaiting_browser with the sign-in page");
    require(finished.value("outcome", "") == "succeeded", "finished: " + finished.dump());
    check_note = "window shown, run succeeded";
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
      run.start_desktop();
      run.launch_program();
      ready = true;
    });
    if (ready) {
      check_runtimes(run, outcome);
      for (const auto& agent : agents()) {
        if (wanted.empty() || wanted.contains(agent.name)) check_agent(run, agent, outcome);
      }
      // Last: what it installs comes first on the agents' PATH until it is removed again.
      if (wanted.empty() || wanted.contains("setup")) check_setup_runs(run, outcome);
    }
  } catch (const std::exception& e) {
    ++outcome.failed;
    std::cout << "FAIL  run: " << e.what() << std::endl;
  }
  std::cout << outcome.passed << " passed, " << outcome.failed << " failed, " << outcome.agent_failed
            << " agent failures" << std::endl;
  if (outcome.failed > 0) return 1;
  return outcome.agent_failed > 0 ? 3 : 0;
}

}  // namespace conformance

int main(int argc, char** argv) { return conformance::main(argc, argv); }
