#include "app_lib/installer_handoff/installer_handoff.hpp"
#include "app_lib/release_channel/release_channel.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "app_lib/lib/generated_context.hpp"
#include "shell/app.hpp"

namespace app_lib::installer_handoff {
namespace {

constexpr std::string_view kLog = "app_lib::installer_handoff";

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::uint16_t> parse_port(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<std::string> action_from_args(const std::vector<std::string>& args) {
  const auto flag = std::find(args.begin(), args.end(), kLaunchActionArg);
  if (flag == args.end() || std::next(flag) == args.end()) return std::nullopt;
  const std::string& value = *std::next(flag);
  for (std::string_view name : kLaunchActions)
    if (value == name) return std::string(name);
  return std::nullopt;
}

ReleaseChannel running_channel(const shell::App& app) {
  switch (release_channel::current_channel(app)) {
    case release_channel::Channel::Local: return ReleaseChannel::LocalDev;
    case release_channel::Channel::Preview: return ReleaseChannel::Preview;
    case release_channel::Channel::Production: break;
  }
  return ReleaseChannel::Production;
}

bool is_version_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  });
}

bool validate_context(const InstallerHandoffContext& c) {
  const bool nonce_ok = c.nonce.size() == 64 && std::all_of(c.nonce.begin(), c.nonce.end(), [](char ch) {
                          return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
                        });
  return c.port != 0 && nonce_ok && (c.channel == "prod" || c.channel == "preview") && !c.version.empty() &&
         c.version.size() <= 64 && is_version_text(c.version);
}

std::expected<InstallerHandoffContext, std::string> parse_handoff_value(std::string_view argument) {
  std::string_view value = argument.substr(std::min(argument.size(), kHandoffArgPrefix.size()));
  const auto fields = split(value, ',');
  if (fields.size() != 5 || fields[0] != "1") return std::unexpected(std::string("Unsupported installer handoff context"));
  const auto port = parse_port(fields[1]);
  if (!port) return std::unexpected(std::string("Invalid installer handoff port"));
  InstallerHandoffContext context{std::string(fields[2]), std::string(fields[3]), std::string(fields[4]), *port};
  if (!validate_context(context)) return std::unexpected(std::string("Invalid installer handoff context"));
  return context;
}

std::expected<std::optional<InstallerHandoffContext>, std::string> parse_handoff_arg(
    const std::vector<std::string>& args, ReleaseChannel current, std::string_view running_version) {
  auto is_handoff = [](const std::string& a) { return a.starts_with(kHandoffArgPrefix); };
  const auto first = std::find_if(args.begin(), args.end(), is_handoff);
  if (first == args.end()) return std::optional<InstallerHandoffContext>{};
  if (std::find_if(std::next(first), args.end(), is_handoff) != args.end())
    return std::unexpected(std::string("Multiple installer handoff arguments"));
  auto context = parse_handoff_value(*first);
  if (!context) return std::unexpected(context.error());
  std::optional<std::string_view> expected_channel;
  if (current == ReleaseChannel::Production) expected_channel = "prod";
  if (current == ReleaseChannel::Preview) expected_channel = "preview";
  if (!expected_channel || context->channel != *expected_channel || context->version != running_version)
    return std::unexpected(std::string("Installer handoff does not match this application build"));
  return std::optional<InstallerHandoffContext>(std::move(*context));
}

bool offer(InstallerHandoff& state, const InstallerHandoffContext& context, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(state.mutex);
  if (state.completed && *state.completed == context) return false;
  if (state.pending && state.expires_at > now) return false;
  state.pending = context;
  state.expires_at = now + kPendingFor;
  state.claimed = false;
  return true;
}

std::optional<InstallerHandoffContext> claim(InstallerHandoff& state, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(state.mutex);
  if (!state.pending) return std::nullopt;
  if (state.expires_at <= now) {
    state.pending.reset();
    return std::nullopt;
  }
  if (state.claimed) return std::nullopt;
  state.claimed = true;
  return state.pending;
}

void finish(InstallerHandoff& state, const InstallerHandoffContext& context, bool delivered) {
  std::lock_guard lock(state.mutex);
  if (!state.pending || *state.pending != context) return;
  if (delivered) {
    state.completed = std::move(state.pending);
    state.pending.reset();
  }
  state.claimed = false;
}

void emit_handoff_pending(shell::App& app, const std::vector<std::string>& args) {
  auto parsed = parse_handoff_arg(args, running_channel(app), app.package_info().version.to_string());
  if (!parsed) {
    base::log::warn(kLog, "installer handoff: {}", parsed.error());
    return;
  }
  if (!*parsed) return;
  auto state = app.try_state<InstallerHandoff>();
  if (!state) return;
  if (!offer(*state, **parsed, std::chrono::steady_clock::now())) return;
  (void)app.emit(kPendingEvent, nullptr);
}

}  // namespace app_lib::installer_handoff
