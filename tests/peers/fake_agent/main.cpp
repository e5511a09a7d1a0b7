// korvel-fake-agent: a scripted stand-in for agent programs in tests. Tests install it under
// the name the product looks for ("claude", "codex", ...) with a script next to it:
//   <program>.script.json   what to do (see tests/peers/fake_agent.hpp)
//   <program>.record.jsonl  what happened: one JSON line per start, stdin line and exit
// where <program> is the path it was started as. KORVEL_FAKE_AGENT_SCRIPT and
// KORVEL_FAKE_AGENT_RECORD name other files.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using nlohmann::json;

std::string g_record_path;
std::string g_last_line;
json g_last_json;  // the last line read, parsed (null when it is not JSON)
std::string g_stdin_buffer;
bool g_stdin_eof = false;
int g_eof_exit_code = 0;

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void record(json event) {
  if (g_record_path.empty()) return;
  event["pid"] = static_cast<long>(::getpid());
  std::string line = event.dump() + "\n";
  int fd = ::open(g_record_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, line);
  ::close(fd);
}

[[noreturn]] void finish(int code) {
  record({{"event", "exit"}, {"code", code}});
  std::_Exit(code);
}

// The next line of standard input without its line feed; nothing at end of input.
std::optional<std::string> read_line() {
  for (;;) {
    auto pos = g_stdin_buffer.find('\n');
    if (pos != std::string::npos) {
      std::string line = g_stdin_buffer.substr(0, pos);
      g_stdin_buffer.erase(0, pos + 1);
      return line;
    }
    if (g_stdin_eof) {
      if (g_stdin_buffer.empty()) return std::nullopt;
      std::string line = std::move(g_stdin_buffer);
      g_stdin_buffer.clear();
      return line;
    }
    char chunk[4096];
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      g_stdin_eof = true;
      continue;
    }
    g_stdin_buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Reads and records one line; at end of input the program ends with eof_exit_code.
std::string take_line() {
  auto line = read_line();
  if (!line) finish(g_eof_exit_code);
  record({{"event", "stdin"}, {"line", *line}});
  g_last_line = *line;
  g_last_json = json::parse(*line, nullptr, false);
  if (g_last_json.is_discarded()) g_last_json = nullptr;
  return *line;
}

json pointer_value(const std::string& pointer) {
  try {
    return g_last_json.at(json::json_pointer(pointer));
  } catch (...) {
    return nullptr;
  }
}

// Replaces {{line}} and {{json:/pointer}} in a text.
std::string substitute(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto open = text.find("{{", i);
    if (open == std::string::npos) break;
    auto close = text.find("}}", open);
    if (close == std::string::npos) break;
    out += text.substr(i, open - i);
    std::string key = text.substr(open + 2, close - open - 2);
    if (key == "line") {
      out += g_last_line;
    } else if (key.starts_with("json:")) {
      json v = pointer_value(key.substr(5));
      out += v.is_string() ? v.get<std::string>() : v.dump();
    } else {
      out += text.substr(open, close + 2 - open);
    }
    i = close + 2;
  }
  return out + text.substr(i);
}

// In JSON values, a string that is exactly {{json:/pointer}} becomes that value.
json substitute_json(const json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.starts_with("{{json:") && s.ends_with("}}") && s.find("}}") == s.size() - 2) {
      return pointer_value(s.substr(7, s.size() - 9));
    }
    return substitute(s);
  }
  if (value.is_array() || value.is_object()) {
    json out = value;
    for (auto it = out.begin(); it != out.end(); ++it) *it = substitute_json(*it);
    return out;
  }
  return value;
}

// True when every key of `pattern` is in `value` with a matching value.
bool json_contains(const json& value, const json& pattern) {
  if (pattern.is_object()) {
    if (!value.is_object()) return false;
    for (auto it = pattern.begin(); it != pattern.end(); ++it) {
      auto found = value.find(it.key());
      if (found == value.end() || !json_contains(*found, it.value())) return false;
    }
    return true;
  }
  return value == pattern;
}

void write_text(int fd, const json& step, const json& text) {
  std::string out = text.is_string() ? substitute(text.get<std::string>()) : text.dump();
  if (!step.value("raw", false)) out += "\n";
  write_all(fd, out);
}

void run_steps(const json& steps);

void run_step(const json& step) {
  if (step.contains("stdout")) {
    write_text(STDOUT_FILENO, step, step["stdout"]);
  } else if (step.contains("stderr")) {
    write_text(STDERR_FILENO, step, step["stderr"]);
  } else if (step.contains("stdout_json")) {
    write_all(STDOUT_FILENO, substitute_json(step["stdout_json"]).dump() + "\n");
  } else if (step.contains("stdout_hex")) {
    // Bytes given in hexadecimal (any bytes, also ones that are not UTF-8), then a line feed.
    const std::string hex = step["stdout_hex"].get<std::string>();
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    if (!step.value("raw", false)) out += "\n";
    write_all(STDOUT_FILENO, out);
  } else if (step.contains("stdout_fill")) {
    // A line of this many copies of "byte" (default "x").
    std::string out(step["stdout_fill"].get<std::size_t>(), step.value("byte", std::string("x")).at(0));
    out += "\n";
    write_all(STDOUT_FILENO, out);
  } else if (step.contains("sleep_ms")) {
    ::usleep(static_cast<useconds_t>(step["sleep_ms"].get<long>() * 1000));
  } else if (step.contains("read_line")) {
    std::string line = take_line();
    std::string echo = step["read_line"].is_object() ? step["read_line"].value("echo", "") : "";
    if (echo == "stdout") write_all(STDOUT_FILENO, line + "\n");
    if (echo == "stderr") write_all(STDERR_FILENO, line + "\n");
  } else if (step.contains("wait_for")) {
    std::string text = step["wait_for"].get<std::string>();
    while (take_line().find(text) == std::string::npos) {
    }
  } else if (step.contains("wait_for_json")) {
    while (true) {
      take_line();
      if (!g_last_json.is_null() && json_contains(g_last_json, step["wait_for_json"])) break;
    }
  } else if (step.contains("repeat")) {
    for (;;) run_steps(step["repeat"]);
  } else if (step.contains("exit")) {
    finish(step["exit"].get<int>());
  } else if (step.contains("hang")) {
    for (;;) ::pause();
  } else if (step.contains("close_stdout")) {
    ::close(STDOUT_FILENO);
  } else if (step.contains("close_stdin")) {
    ::close(STDIN_FILENO);
  } else if (step.contains("raise")) {
    int sig = step["raise"].get<int>();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  } else {
    write_all(STDERR_FILENO, "korvel-fake-agent: unknown step " + step.dump() + "\n");
    finish(2);
  }
}

void run_steps(const json& steps) {
  for (const auto& step : steps) run_step(step);
}

std::string invoked_path(const char* argv0) {
  auto execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  std::string path = execfn ? execfn : argv0;
  if (!path.empty() && path[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = invoked_path(argc > 0 ? argv[0] : "korvel-fake-agent");
  const char* script_env = std::getenv("KORVEL_FAKE_AGENT_SCRIPT");
  const char* record_env = std::getenv("KORVEL_FAKE_AGENT_RECORD");
  std::string script_path = script_env ? script_env : self + ".script.json";
  g_record_path = record_env ? record_env : self + ".record.jsonl";

  std::ifstream in(script_path);
  if (!in) {
    write_all(STDERR_FILENO, "korvel-fake-agent: no script at " + script_path + "\n");
    return 2;
  }
  json script = json::parse(in, nullptr, false);
  if (script.is_discarded() || !script.is_object()) {
    write_all(STDERR_FILENO, "korvel-fake-agent: the script is not a JSON object\n");
    return 2;
  }

  json args = json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  char cwd[4096];
  json start = {{"event", "start"}, {"argv", args}, {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""}};
  json env = json::object();
  for (const auto& name : script.value("record_env", json::array())) {
    const char* value = std::getenv(name.get<std::string>().c_str());
    env[name.get<std::string>()] = value ? json(value) : json(nullptr);
  }
  start["env"] = env;
  record(start);

  try {
    // The first case whose arguments all appear among the program's arguments replaces the
    // script's steps and exit codes.
    json chosen = script;
    for (const auto& c : script.value("cases", json::array())) {
      bool all = true;
      for (const auto& wanted : c.value("args_contain", json::array())) {
        all = all && std::find(args.begin() + 1, args.end(), wanted) != args.end();
      }
      if (!all) continue;
      chosen = c;
      if (!chosen.contains("exit_code")) chosen["exit_code"] = script.value("exit_code", 0);
      if (!chosen.contains("eof_exit_code")) chosen["eof_exit_code"] = script.value("eof_exit_code", 0);
      break;
    }
    g_eof_exit_code = chosen.value("eof_exit_code", 0);
    run_steps(chosen.value("steps", json::array()));
    finish(chosen.value("exit_code", 0));
  } catch (const std::exception& e) {
    write_all(STDERR_FILENO, std::string("korvel-fake-agent: bad script: ") + e.what() + "\n");
    finish(2);
  }
}
