#include "app_lib/companion_core/runtime_setup/plan.hpp"

#include <cstdlib>
#include <system_error>

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "app_lib/cli_logins/cli_logins.hpp"
#include "app_lib/companion_core/adapter_bridge_resources.hpp"
#include "app_lib/lib/generated_context.hpp"
#include "platform/known_folders.hpp"
#include "app_lib/lib/system_services.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "platform/host.hpp"
#include "shell/app.hpp"

namespace app_lib::companion_core::runtime_setup {

namespace fs = std::filesystem;

namespace {

struct RuntimeRow {
  std::string_view name;
  std::string_view package;
  std::vector<std::string> login;
};

const std::vector<RuntimeRow>& runtimes() {
  static const std::vector<RuntimeRow> rows = {
      {"claude", "@anthropic-ai/claude-code", {"auth", "login"}},
      {"codex", "@openai/codex", {"login"}},
      {"opencode", "opencode-ai", {"auth", "login"}},
  };
  return rows;
}

const RuntimeRow* find_runtime(std::string_view name) {
  for (const auto& row : runtimes())
    if (row.name == name) return &row;
  return nullptr;
}

std::string unknown_runtime() { return "unknown onboarding runtime"; }

bool under(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();
}

}  // namespace

std::expected<SetupAction, std::string> parse_setup_action(std::string_view text) {
  if (text == "install") return SetupAction::install;
  if (text == "login") return SetupAction::login;
  if (text == "update") return SetupAction::update;
  return std::unexpected(std::string("unknown setup action"));
}

std::string_view action_name(SetupAction action) {
  switch (action) {
    case SetupAction::install: return "install";
    case SetupAction::login: return "login";
    case SetupAction::update: return "update";
  }
  return "install";
}

std::expected<std::string, std::string> parse_onboarding_runtime(std::string_view text) {
  if (const RuntimeRow* row = find_runtime(text)) return std::string(row->name);
  return std::unexpected(unknown_runtime());
}

std::expected<std::vector<std::string>, std::string> login_arguments(std::string_view runtime) {
  if (const RuntimeRow* row = find_runtime(runtime)) return row->login;
  return std::unexpected(unknown_runtime());
}

std::expected<std::string, std::string> npm_package(std::string_view runtime) {
  if (const RuntimeRow* row = find_runtime(runtime)) return std::string(row->package);
  return std::unexpected(unknown_runtime());
}

bool safe_absolute_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || !base::text::is_valid_utf8(path)) return false;
  std::size_t pos = 0;
  while (pos < path.size()) {
    const auto category = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(base::text::next_code_point(path, pos))));
    if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) return false;
  }
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool acceptable_registry(std::string_view registry) {
  for (std::string_view unsafe : {" ", "\t", "\n", "\r", "@", "\\"})
    if (registry.find(unsafe) != std::string_view::npos) return false;
  if (registry.starts_with("https://")) return registry.size() > 8 && registry[8] != '/';
  for (std::string_view loopback : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"})
    if (registry.starts_with(loopback) && registry.size() > loopback.size()) return true;
  return false;
}

std::expected<SetupPlan, std::string> npm_install_plan(std::string_view runtime, bool latest,
                                                       const PlanContext& context) {
  auto package = npm_package(runtime);
  if (!package) return std::unexpected(package.error());
  if (!acceptable_registry(context.npm_registry))
    return std::unexpected(std::string("the npm registry must be an https address"));
  if (!safe_absolute_path(context.install_prefix.string()))
    return std::unexpected(std::string("the agent install folder is not a safe absolute path"));
  auto npm = base::process::find_program("npm", context.setup_path);
  if (!npm || !npm->is_absolute()) return std::unexpected(std::string("npm is not installed"));
  SetupPlan plan;
  plan.program = npm->string();
  plan.args = {"install",       "--prefix",   context.install_prefix.string(),
               "--registry",    context.npm_registry,
               "--no-audit",    "--no-fund",  "--no-update-notifier",
               "--loglevel=error", *package + (latest ? "@latest" : "")};
  return plan;
}

std::expected<SetupPlan, std::string> update_plan(std::string_view runtime, std::string_view executable_path,
                                                  const PlanContext& context) {
  const std::string unavailable = "guided update is unavailable for this installation";
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(executable_path), ec);
  if (ec) return std::unexpected(std::string("the selected CLI path no longer exists"));
  if (!safe_absolute_path(executable_path) || !safe_absolute_path(canonical.string()))
    return std::unexpected(std::string("the selected CLI path is not a safe absolute path"));
  // An installation of our own prefix: npm installs the newest version again.
  const fs::path prefix = fs::weakly_canonical(context.install_prefix, ec);
  if (!ec && under(canonical, prefix / "node_modules")) return npm_install_plan(runtime, true, context);
  if (!context.home || !safe_absolute_path(context.home->string())) return std::unexpected(unavailable);
  const fs::path home = fs::weakly_canonical(*context.home, ec);
  if (ec) return std::unexpected(unavailable);
  SetupPlan plan;
  plan.program = std::string(executable_path);
  if (runtime == "opencode" && canonical == home / ".opencode" / "bin" / "opencode") {
    plan.args = {"upgrade"};
    return plan;
  }
  if (runtime == "claude" && (canonical == home / ".local" / "bin" / "claude" ||
                              (under(canonical, home / ".local" / "share" / "claude") &&
                               canonical.filename() == "claude"))) {
    plan.args = {"update"};
    return plan;
  }
  return std::unexpected(unavailable);
}

std::expected<SetupPlan, std::string> plan_setup_command(std::string_view runtime, SetupAction action,
                                                         const std::optional<std::string>& executable_path,
                                                         const PlanContext& context) {
  auto name = parse_onboarding_runtime(runtime);
  if (!name) return std::unexpected(name.error());
  if (action == SetupAction::install) {
    if (executable_path) return std::unexpected(std::string("install setup must not include an executable path"));
    return npm_install_plan(*name, false, context);
  }
  if (!executable_path) return std::unexpected(std::string("setup requires a detected executable path"));
  if (!safe_absolute_path(*executable_path))
    return std::unexpected(std::string("the selected CLI path is not a safe absolute path"));
  auto found = base::process::find_program(*name, context.setup_path);
  if (!found) return std::unexpected(fmt::format("{} is no longer installed", *name));
  if (!base::text::equals_ignoring_ascii_case(found->string(), *executable_path))
    return std::unexpected(std::string("the selected CLI path no longer matches local detection"));
  if (action == SetupAction::update) return update_plan(*name, *executable_path, context);
  SetupPlan plan;
  plan.program = *executable_path;
  plan.args = *login_arguments(*name);
  return plan;
}

// ---- the program's own paths

std::expected<fs::path, std::string> setup_data_dir(const shell::App& app) {
  if (auto settings = app.try_state<RuntimeSetupSettings>(); settings && settings->data_dir) return *settings->data_dir;
  return cli_logins::app_data_dir(app);
}

std::expected<fs::path, std::string> default_agent_prefix() {
  auto local = platform::known_folders().app_local_data_dir(lib::kIdentifier);
  if (!local) return std::unexpected(local.error());
  return *local / kPrefixFolder;
}

std::expected<fs::path, std::string> agent_prefix(const shell::App& app) {
  if (auto settings = app.try_state<RuntimeSetupSettings>(); settings && settings->data_dir)
    return *settings->data_dir / kPrefixFolder;
  auto local = platform::known_folders().app_local_data_dir(app.config().identifier);
  if (!local) return std::unexpected(local.error());
  return *local / kPrefixFolder;
}

fs::path prefix_bin(const fs::path& prefix) { return prefix / "node_modules" / ".bin"; }

std::expected<SetupPaths, std::string> setup_paths(const shell::App& app) {
  auto settings = app.try_state<RuntimeSetupSettings>();
  auto prefix = agent_prefix(app);
  if (!prefix) return std::unexpected(prefix.error());
  SetupPaths paths;
  paths.install_prefix = *prefix;
  if (settings && settings->setup_path) {
    paths.path_value = *settings->setup_path;
    return paths;
  }
  const auto executable = lib::current_executable_path();
  if (!lib::resources_dir() || !executable)
    return std::unexpected(std::string("resource directory unavailable: no resources folder beside the program"));
  const fs::path resource_dir = executable->parent_path();
  paths.path_value = prefix_bin(*prefix).string();
  paths.path_value += platform::host::kPathListSeparator;
  paths.path_value += adapter_bridge::run_search_path(resource_dir);
  paths.opencode_program = base::text::decode_utf8_lossy(adapter_bridge::opencode_program(resource_dir).string());
  return paths;
}

std::expected<PlanContext, std::string> plan_context(const shell::App& app) {
  auto paths = setup_paths(app);
  if (!paths) return std::unexpected(paths.error());
  auto settings = app.try_state<RuntimeSetupSettings>();
  PlanContext context;
  context.setup_path = paths->path_value;
  context.install_prefix = paths->install_prefix;
  if (settings && settings->npm_registry) context.npm_registry = *settings->npm_registry;
  context.home = settings && settings->home ? settings->home : platform::host::user_profile();
  return context;
}

}  // namespace app_lib::companion_core::runtime_setup
