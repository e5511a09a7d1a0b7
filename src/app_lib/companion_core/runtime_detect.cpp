#include "app_lib/companion_core/runtime_detect.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "app_lib/companion_core/adapter_bridge_resources.hpp"
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/clock.hpp"
#include "base/json/record.hpp"
#include "base/json/text.hpp"
#include "base/process/capture.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::runtime_detect {

namespace {

namespace fs = std::filesystem;

std::vector<std::string_view> split_semicolons(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(';', start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

bool is_regular_file_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> variable_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !base::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> find_executable_on_path(std::string_view name, std::string_view search_list) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  auto found = base::process::find_program(name, search_list);
  if (!found) return std::nullopt;
  return base::text::decode_utf8_lossy(found->native());
}

std::optional<std::string> find_executable_windows_style(std::string_view name, std::string_view search_list,
                                                         std::optional<std::string_view> pathext) {
  std::vector<std::string_view> extensions;
  for (std::string_view piece : split_semicolons(pathext.value_or(kDefaultPathExt))) {
    piece = base::text::trim_white_space(piece);
    if (!piece.empty()) extensions.push_back(piece);
  }
  const std::size_t dot = name.rfind('.');
  const bool own_extension = dot != std::string_view::npos && dot > 0;
  for (std::string_view entry : split_semicolons(search_list)) {
    entry = strip_quotes(base::text::trim_white_space(entry));
    if (entry.empty()) continue;
    const fs::path folder{std::string(entry)};
    std::vector<std::string> candidates;
    if (own_extension) candidates.emplace_back(name);
    for (std::string_view ext : extensions) candidates.push_back(std::string(name) + std::string(ext));
    for (const auto& candidate : candidates) {
      const fs::path path = folder / candidate;
      if (is_regular_file_followed(path)) return base::text::decode_utf8_lossy(path.native());
    }
  }
  return std::nullopt;
}

std::optional<std::string> starter_opencode_path(std::optional<std::string_view> override_path,
                                                 std::optional<std::string_view> variable,
                                                 std::optional<fs::path> executable) {
  if (override_path && !override_path->empty()) return std::string(*override_path);
  if (variable) return std::string(*variable);
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  return base::text::decode_utf8_lossy(adapter_bridge::opencode_program(executable->parent_path()).native());
}

std::optional<std::string> starter_opencode_path(std::optional<std::string_view> override_path) {
  auto variable = variable_text(kStarterOpencodeVariable);
  std::optional<fs::path> executable;
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) executable = std::move(self);
  std::optional<std::string_view> variable_view;
  if (variable) variable_view = *variable;
  return starter_opencode_path(override_path, variable_view, executable);
}

bool starter_only(std::optional<std::string_view> variable) {
  return variable && (*variable == "true" || *variable == "TRUE" || *variable == "1");
}

bool starter_only() {
  auto variable = variable_text(kStarterOnlyVariable);
  if (!variable) return false;
  return starter_only(std::string_view(*variable));
}

}  // namespace app_lib::companion_core::runtime_detect

// ---- runtime status records, the store, the sign-in check and detection

namespace app_lib::companion_core::runtime_detect {

struct ClaudeAuthStatus {
  bool logged_in = false;
};
constexpr auto json_record(const ClaudeAuthStatus*) {
  using T = ClaudeAuthStatus;
  return base::json::record<T>("ClaudeAuthStatus", base::json::field<&T::logged_in>("loggedIn"));
}

namespace {

template <class J>
J status_json(const RuntimeStatus& s) {
  J out = J::object();
  out["type"] = s.type;
  out["runtime_id"] = s.runtime_id;
  out["version"] = s.version;
  out["path"] = s.path;
  out["logged_in"] = s.logged_in ? J(*s.logged_in) : J(nullptr);
  if (s.auth_verified) out["auth_verified"] = *s.auth_verified;
  out["login_command"] = s.login_command;
  if (s.latest_version) out["latest_version"] = *s.latest_version;
  out["update_available"] = s.update_available;
  if (s.update_command) out["update_command"] = *s.update_command;
  out["managed"] = s.managed;
  if (s.source) out["source"] = *s.source;
  return out;
}

std::atomic<bool> g_user_runtimes{false};

}  // namespace

nlohmann::ordered_json runtime_status_ordered(const RuntimeStatus& status) {
  return status_json<nlohmann::ordered_json>(status);
}
nlohmann::json runtime_status_value(const RuntimeStatus& status) { return status_json<nlohmann::json>(status); }

std::string choose_default_runtime(const std::vector<RuntimeStatus>& runtimes) {
  for (const auto& r : runtimes)
    if (r.logged_in == true && !r.managed) return r.type;
  for (const auto& r : runtimes)
    if (!r.managed) return r.type;
  return runtimes.empty() ? std::string() : runtimes.front().type;
}

std::expected<std::string, std::string> runtime_summary_json(const std::vector<RuntimeStatus>& runtimes,
                                                             std::string_view default_runtime) {
  try {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["available_runtimes"] = nlohmann::ordered_json::array();
    for (const auto& r : runtimes) out["available_runtimes"].push_back(runtime_status_ordered(r));
    out["default_runtime"] = std::string(default_runtime);
    return base::json::dump(out);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

base::async::Clock& ProbeSettings::time() const { return clock != nullptr ? *clock : base::async::real_clock(); }

void RuntimeStore::upsert_runtime(RuntimeStatus status) {
  std::lock_guard lock(list_mutex_);
  generation_.fetch_add(1);
  for (auto& r : list_) {
    if (r.runtime_id == status.runtime_id) {
      r = std::move(status);
      return;
    }
  }
  list_.push_back(std::move(status));
}

void RuntimeStore::remove_runtime_type(std::string_view type) {
  std::lock_guard lock(list_mutex_);
  generation_.fetch_add(1);
  std::erase_if(list_, [&](const RuntimeStatus& r) { return r.type == type && !r.managed; });
}

std::vector<RuntimeStatus> RuntimeStore::snapshot() const {
  std::lock_guard lock(list_mutex_);
  return list_;
}

void RuntimeStore::store_detected(std::vector<RuntimeStatus> detected, std::uint64_t seen) {
  std::lock_guard lock(list_mutex_);
  if (generation_.load() == seen) {
    list_ = std::move(detected);
  } else {
    for (auto& d : detected) {
      const bool known = std::any_of(list_.begin(), list_.end(), [&](const RuntimeStatus& r) { return r.runtime_id == d.runtime_id; });
      if (!known) list_.push_back(std::move(d));
    }
  }
  populated_.store(true);
}

void RuntimeStore::set_sender(ws_client::sender::WsSender sender) {
  std::lock_guard lock(sender_mutex_);
  sender_ = std::move(sender);
}

std::optional<ws_client::sender::WsSender> RuntimeStore::sender() const {
  std::lock_guard lock(sender_mutex_);
  return sender_;
}

bool RuntimeStore::begin_request(const RefreshRequest& request) {
  std::lock_guard lock(request_mutex_);
  if (current_) {
    if (*current_ == request || std::find(queue_.begin(), queue_.end(), request) != queue_.end()) return false;
    queue_.push_back(request);
    return false;
  }
  current_ = request;
  return true;
}

std::optional<RefreshRequest> RuntimeStore::next_request() {
  std::lock_guard lock(request_mutex_);
  if (queue_.empty()) {
    current_.reset();
    return std::nullopt;
  }
  current_ = std::move(queue_.front());
  queue_.pop_front();
  return current_;
}

void RuntimeStore::add_run(std::shared_ptr<std::atomic<bool>> finished) {
  std::lock_guard lock(runs_mutex_);
  std::erase_if(runs_, [](const auto& f) { return f->load(); });
  runs_.push_back(std::move(finished));
}

std::size_t RuntimeStore::runs() const {
  std::lock_guard lock(runs_mutex_);
  return static_cast<std::size_t>(std::count_if(runs_.begin(), runs_.end(), [](const auto& f) { return !f->load(); }));
}

std::shared_ptr<RuntimeStore> runtime_store() {
  static std::mutex slot_mutex;
  static std::shared_ptr<RuntimeStore> slot;
  std::lock_guard lock(slot_mutex);
  if (!slot) slot = std::make_shared<RuntimeStore>();
  return slot;
}

// ---- the sign-in check

namespace {

std::optional<std::vector<std::string>> status_arguments(std::string_view kind) {
  if (kind == "claude_cli") return std::vector<std::string>{"auth", "status"};
  if (kind == "codex_cli") return std::vector<std::string>{"login", "status"};
  if (kind == "opencode_cli") return std::vector<std::string>{"auth", "list", "--pure"};
  return std::nullopt;
}

// The words of a line, split at Unicode white space.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::optional<std::size_t> start;
  while (pos < line.size()) {
    const std::size_t here = pos;
    const char32_t cp = base::text::next_code_point(line, pos);
    if (base::text::is_white_space(cp)) {
      if (start) out.push_back(line.substr(*start, here - *start));
      start.reset();
    } else if (!start) {
      start = here;
    }
  }
  if (start) out.push_back(line.substr(*start));
  return out;
}

Verdict opencode_verdict(std::string_view text) {
  const std::size_t at = text.find("Credentials");
  if (at == std::string_view::npos) return Verdict::Unknown;
  std::string_view section = text.substr(at + std::string_view("Credentials").size());
  if (const std::size_t env = section.find("Environment"); env != std::string_view::npos) section = section.substr(0, env);
  std::size_t start = 0;
  while (start <= section.size()) {
    std::size_t end = section.find('\n', start);
    std::string_view line = section.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto words = words_of(line);
    if (!words.empty() && (words.back() == "credential" || words.back() == "credentials")) {
      if (words.size() < 2) return Verdict::Unknown;
      std::string_view number = words[words.size() - 2];
      if (number.starts_with('+')) number.remove_prefix(1);
      std::uint64_t value = 0;
      auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (number.empty() || ec != std::errc() || p != number.data() + number.size()) return Verdict::Unknown;
      return value > 0 ? Verdict::SignedIn : Verdict::SignedOut;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return Verdict::Unknown;
}

std::optional<bool> verdict_flag(Verdict v) {
  if (v == Verdict::SignedIn) return true;
  if (v == Verdict::SignedOut) return false;
  return std::nullopt;
}

}  // namespace

Verdict interpret_sign_in_output(std::string_view kind, bool exit_ok, std::string_view out) {
  if (!exit_ok) return Verdict::SignedOut;
  if (kind == "codex_cli") return Verdict::SignedIn;
  if (kind == "claude_cli") {
    auto parsed = base::json::read_text<ClaudeAuthStatus>(out);
    if (!parsed) return Verdict::Unknown;
    return parsed->logged_in ? Verdict::SignedIn : Verdict::SignedOut;
  }
  if (kind == "opencode_cli") return opencode_verdict(base::text::decode_utf8_lossy(out));
  return Verdict::Unknown;
}

boost::asio::awaitable<SignInCheck> check_sign_in(std::string kind, std::string executable, std::string search_list,
                                                  std::optional<fs::path> config_folder, ProbeSettings settings) {
  SignInCheck none;
  auto args = status_arguments(kind);
  if (!args) co_return none;
  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), args->begin(), args->end());
  base::process::Command cmd(std::move(argv));
  cmd.search_path = false;
  cmd.set_env("PATH", search_list);
  if (config_folder) runtime_claude_auth::apply_claude_config_dir(cmd, config_folder);
  base::process::without_console_window(cmd);
  base::process::CaptureLimits limits;
  limits.timeout = kSignInLimit;
  limits.max_output = 1024 * 1024;
  auto capturing = base::process::capture(std::move(cmd), std::move(limits), settings.time());
  auto captured = co_await std::move(capturing);
  if (!captured || captured->timed_out) co_return none;
  const Verdict verdict = interpret_sign_in_output(kind, captured->status.success(), captured->out);
  if (kind == "claude_cli" && verdict == Verdict::SignedIn) {
    auto status = runtime_claude_auth::parse_auth_status(captured->out);
    if (!status) co_return none;
    auto verifying = runtime_claude_auth::verify_claude_sign_in(std::move(*status), executable, search_list,
                                                                config_folder, settings.claude_auth, settings.time());
    co_return co_await std::move(verifying);
  }
  SignInCheck out;
  out.logged_in = verdict_flag(verdict);
  co_return out;
}

// ---- detection

bool user_runtimes_flag() { return g_user_runtimes.load(); }
void set_user_runtimes_flag() { g_user_runtimes.store(true); }

namespace {

struct UserProgram {
  std::string_view program;
  std::string_view kind;
  std::string_view login_suffix;
  std::string_view update_command;
};

constexpr UserProgram kUserPrograms[] = {
    {"claude", "claude_cli", " auth login", "claude update"},
    {"codex", "codex_cli", " login", "npm install -g @openai/codex@latest"},
    {"opencode", "opencode_cli", " auth login", "opencode upgrade"},
};

const UserProgram* user_program(std::string_view program) {
  for (const auto& p : kUserPrograms)
    if (p.program == program) return &p;
  return nullptr;
}

boost::asio::awaitable<std::optional<std::string>> maybe_installed(bool on, std::string path, std::string search,
                                                                   base::async::Clock& clock) {
  if (!on) co_return std::nullopt;
  auto probing = runtime_versions::installed_version(std::move(path), std::move(search), clock);
  co_return co_await std::move(probing);
}

boost::asio::awaitable<std::optional<std::string>> maybe_latest(bool on, std::string kind, std::string search, bool github,
                                                                const ProbeSettings& settings) {
  if (!on) co_return std::nullopt;
  runtime_versions::LatestVersionSource source;
  source.github = github;
  source.github_url = settings.github_url;
  auto probing = runtime_versions::latest_version(std::move(kind), std::move(search), std::move(source), settings.time());
  co_return co_await std::move(probing);
}

}  // namespace

boost::asio::awaitable<std::optional<RuntimeStatus>> detect_runtime(std::string program, std::string kind,
                                                                    std::string search_list, ProbeSwitches switches,
                                                                    ProbeSettings settings) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto found = find_executable_on_path(program, search_list);
  if (!found) co_return std::nullopt;
  auto signing = check_sign_in(kind, *found, search_list, std::nullopt, settings);
  auto installed = maybe_installed(switches.installed_version, *found, search_list, settings.time());
  auto latest = maybe_latest(switches.latest_version, kind, search_list, false, settings);
  auto all = std::move(signing) && std::move(installed) && std::move(latest);
  auto [sign_in, version, newest] = co_await std::move(all);
  RuntimeStatus out;
  out.type = kind;
  out.runtime_id = kind;
  out.version = version.value_or("");
  out.path = *found;
  out.logged_in = sign_in.logged_in;
  out.auth_verified = sign_in.auth_verified;
  const UserProgram* known = user_program(program);
  out.login_command = program + std::string(known ? known->login_suffix : "");
  out.latest_version = newest;
  out.update_available = runtime_versions::update_available(out.version, out.latest_version);
  if (known) out.update_command = std::string(known->update_command);
  co_return out;
}

boost::asio::awaitable<std::vector<RuntimeStatus>> detect_runtimes(std::string search_list, std::string starter_override,
                                                                   ProbeSwitches switches, bool include_user,
                                                                   ProbeSettings settings) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<RuntimeStatus> out;
  if (!starter_only() || include_user) {
    auto claude = detect_runtime("claude", "claude_cli", search_list, switches, settings);
    auto codex = detect_runtime("codex", "codex_cli", search_list, switches, settings);
    auto opencode = detect_runtime("opencode", "opencode_cli", search_list, switches, settings);
    auto all = std::move(claude) && std::move(codex) && std::move(opencode);
    auto [a, b, c] = co_await std::move(all);
    for (auto* r : {&a, &b, &c})
      if (*r) out.push_back(std::move(**r));
  }
  std::optional<std::string_view> override_view;
  if (!starter_override.empty()) override_view = starter_override;
  auto starter = starter_opencode_path(override_view);
  auto has_entry = [](const std::string& path) {
    std::error_code ec;
    [[maybe_unused]] auto st = fs::status(path, ec);
    return !ec;
  };
  if (starter && !starter->empty() && has_entry(*starter) &&
      std::none_of(out.begin(), out.end(), [&](const RuntimeStatus& r) { return r.path == *starter; })) {
    auto installed = maybe_installed(switches.installed_version, *starter, search_list, settings.time());
    auto latest = maybe_latest(switches.latest_version, "opencode_cli", search_list, true, settings);
    auto both = std::move(installed) && std::move(latest);
    auto [version, newest] = co_await std::move(both);
    RuntimeStatus s;
    s.type = "opencode_cli";
    s.runtime_id = std::string(kStarterRuntimeId);
    s.version = version.value_or("");
    s.path = *starter;
    s.logged_in = true;
    s.latest_version = newest;
    s.update_available = runtime_versions::update_available(s.version, s.latest_version);
    s.update_command = "Update Korvel";
    s.managed = true;
    s.source = std::string(kStarterSource);
    out.push_back(std::move(s));
  }
  co_return out;
}

boost::asio::awaitable<std::optional<RuntimeStatus>> detect_runtime_by_type(std::string search_list, std::string kind,
                                                                            ProbeSettings settings) {
  std::string program;
  if (kind == "claude_cli") program = "claude";
  else if (kind == "codex_cli") program = "codex";
  else if (kind == "opencode_cli") program = "opencode";
  else co_return std::nullopt;
  set_user_runtimes_flag();
  auto detecting = detect_runtime(std::move(program), std::move(kind), std::move(search_list), ProbeSwitches{},
                                  std::move(settings));
  co_return co_await std::move(detecting);
}

}  // namespace app_lib::companion_core::runtime_detect
