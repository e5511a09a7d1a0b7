#include "app_lib/claude_app_turn_off.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_lib/lib/enumeration_texts.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/file.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::claude_app_turn_off {
namespace fs = std::filesystem;
namespace cs = claude_app_shortcuts;
using claude_app_process::ClaudeAppProcess;
using Kind = claude_app_process::ClaudeProcessProfile::Kind;

namespace {

constexpr std::string_view kTurnOffLog = "app_lib::claude_app_turn_off";
constexpr std::size_t kSettingsLimit = 1'048'576;

void pretty(const base::json::Value& value, int depth, std::string& out) {
  const std::string indent(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string closing(static_cast<std::size_t>(depth) * 2, ' ');
  if (value.is_object() && !value.empty()) {
    out += "{\n";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ",\n";
      first = false;
      out += indent;
      out += base::json::dump(base::json::Value(it.key()));
      out += ": ";
      pretty(it.value(), depth + 1, out);
    }
    out += "\n" + closing + "}";
  } else if (value.is_array() && !value.empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ",\n";
      first = false;
      out += indent;
      pretty(item, depth + 1, out);
    }
    out += "\n" + closing + "]";
  } else {
    out += base::json::dump(value);
  }
}

bool counts_for(const ClaudeAppProcess& process, const Profile& profile) {
  switch (process.profile.kind) {
    case Kind::Unknown: return true;
    case Kind::Default: return !profile;
    case Kind::Custom: return profile && process.profile.folder == *profile;
  }
  return false;
}

std::vector<ClaudeAppProcess> of_profile(const cs::ClaudeHost& host, const Profile& profile) {
  std::vector<ClaudeAppProcess> out;
  for (auto& process : claude_app_process::running_claude_processes(host))
    if (counts_for(process, profile)) out.push_back(std::move(process));
  return out;
}

std::string profile_text(const Profile& profile) {
  if (!profile) return "None";
  return fmt::format("Some({})", base::json::dump(base::json::Value(base::text::decode_utf8_lossy(profile->native()))));
}

std::expected<std::optional<std::string>, std::string> new_content(const fs::path& file, ClaudeSetting setting) {
  auto content = read_settings_file(file);
  if (!content) return std::unexpected(content.error());
  return settings_without_shortcut(*content, setting);
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view bytes) {
  return base::fs::write_file_atomically(path, bytes);
}

std::string_view outcome_text(TurnOffOutcome outcome) {
  switch (outcome) {
    case TurnOffOutcome::turned_off: return "turnedOff";
    case TurnOffOutcome::restarted: return "restarted";
    case TurnOffOutcome::claude_running: return "claudeRunning";
    case TurnOffOutcome::quit_unchanged: return "quitUnchanged";
    case TurnOffOutcome::already_once: return "alreadyOnce";
    case TurnOffOutcome::unsupported: return "unsupported";
  }
  return "unsupported";
}

std::expected<std::optional<std::string>, std::string> read_settings_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(base::fs::system_error_text(errno));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const std::size_t want = std::min(sizeof buffer, kSettingsLimit + 1 - text.size());
    if (want == 0) break;
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(base::fs::system_error_text(error));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!base::text::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  if (text.size() > kSettingsLimit) return std::unexpected(std::string("Claude's settings file is too large"));
  return std::optional<std::string>(std::move(text));
}

std::expected<std::optional<std::string>, std::string> settings_without_shortcut(const std::optional<std::string>& content,
                                                                              ClaudeSetting setting) {
  if (setting == ClaudeSetting::voice) return std::optional<std::string>();
  base::json::Value root = base::json::Value::object();
  if (content) {
    auto parsed = base::json::parse(*content);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_object()) return std::unexpected(std::string("Claude's settings are not a JSON object"));
    root = std::move(*parsed);
  }
  root["globalShortcut"] = "";
  std::string out;
  pretty(root, 0, out);
  return std::optional<std::string>(std::move(out));
}

std::expected<TurnOffOutcome, std::string> turn_off(const cs::ClaudeHost& host, const std::vector<fs::path>& candidates,
                                                    const fs::path& record_path, const Profile& profile,
                                                    ClaudeSetting setting, bool automatic) {
  if (automatic && cs::read_profiles_record(record_path).turned_off.contains({profile, setting}))
    return TurnOffOutcome::already_once;

  std::error_code ec;
  std::optional<fs::path> file;
  for (const auto& candidate : candidates)
    if (fs::is_regular_file(candidate, ec)) { file = candidate; break; }
  if (!file)
    for (const auto& candidate : candidates)
      if (fs::is_directory(candidate.parent_path(), ec)) { file = candidate; break; }
  if (!file) return std::unexpected(std::string("The Claude app's settings folder was not found"));

  // First pass: prove the file can be changed before touching Claude.
  auto proof = new_content(*file, setting);
  if (!proof) return std::unexpected(proof.error());
  if (!*proof) return TurnOffOutcome::unsupported;

  std::vector<ClaudeAppProcess> quit;
  if (auto running = of_profile(host, profile); !running.empty()) {
    if (automatic) return TurnOffOutcome::claude_running;
    if (std::any_of(running.begin(), running.end(), [](const auto& p) { return p.profile.kind == Kind::Unknown; }))
      return TurnOffOutcome::claude_running;
    std::vector<std::uint32_t> pids;
    for (const auto& p : running) pids.push_back(p.pid);
    if (!claude_app_process::stop_claude(host, pids)) {
      const auto still = claude_app_process::running_claude_processes(host);
      std::vector<ClaudeAppProcess> gone;
      for (const auto& p : running)
        if (std::none_of(still.begin(), still.end(), [&](const auto& s) { return s.pid == p.pid; })) gone.push_back(p);
      claude_app_process::start_claude(host, gone);
      return TurnOffOutcome::claude_running;
    }
    quit = std::move(running);
  }
  const bool was_quit = !quit.empty();
  auto restart = [&] {
    if (was_quit) claude_app_process::start_claude(host, quit);
  };

  auto content = new_content(*file, setting);
  if (!of_profile(host, profile).empty()) {
    restart();
    return was_quit ? TurnOffOutcome::quit_unchanged : TurnOffOutcome::claude_running;
  }
  std::expected<void, std::string> written = std::unexpected(content ? std::string() : content.error());
  if (content) {
    fs::path target = *file;
    if (fs::exists(target, ec)) {
      if (auto resolved = fs::canonical(target, ec); !ec) target = resolved;
    }
    written = *content ? write_file_atomically(target, **content) : std::expected<void, std::string>();
  }
  if (!written) {
    restart();
    if (!was_quit) return std::unexpected(written.error());
    base::log::warn(kTurnOffLog, "claude_app_turn_off: Claude quit, but its file did not change: {}", written.error());
    return TurnOffOutcome::quit_unchanged;
  }
  base::log::info(kTurnOffLog, "claude_app_turn_off: turned off Claude's {} shortcut in {}", lib::claude_setting_text(setting),
                  profile_text(profile));
  auto record = cs::read_profiles_record(record_path);
  record.turned_off.insert({profile, setting});
  if (auto remembered = cs::write_profiles_record(record, record_path); !remembered)
    base::log::warn(kTurnOffLog, "claude_app_turn_off: could not remember turning {} off: {}",
                    lib::claude_setting_text(setting), remembered.error());
  restart();
  return was_quit ? TurnOffOutcome::restarted : TurnOffOutcome::turned_off;
}

std::expected<TurnOffOutcome, std::string> turn_off_blocking(const cs::ClaudeHost& host, const fs::path& record_path,
                                                             const Profile& profile, ClaudeSetting setting,
                                                             bool automatic) {
  std::lock_guard lock(cs::profiles_lock());
  const auto standard = cs::standard_config_files(host);
  const auto record = cs::read_profiles_record(record_path);
  const auto processes = claude_app_process::running_claude_processes(host);
  const auto profiles = cs::list_profiles(standard, processes, record.folders);
  Profile wanted;
  if (profile) wanted = cs::normalize_folder(*profile);
  const bool listed = std::any_of(profiles.begin(), profiles.end(), [&](const Profile& p) {
    return p.has_value() == wanted.has_value() && (!p || *p == *wanted);
  });
  if (!listed) return std::unexpected(std::string("This Claude profile was not found"));
  return turn_off(host, cs::config_candidates_for_profile(wanted, standard), record_path, wanted, setting, automatic);
}

}  // namespace app_lib::claude_app_turn_off
