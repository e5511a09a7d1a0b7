#include "app_lib/model_preparation/model_preparation.hpp"

#include "app_lib/keyboard_languages/keyboard_languages.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/cmdline.hpp"
#include "base/fs/file.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/net/url.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/dictation_models/voice_resources.hpp"
#include "app_lib/lib/system_services.hpp"
#include "platform/known_folders.hpp"
#include "app_lib/shared/model_assets/files.hpp"
#include "app_lib/voice_assets/pocket.hpp"
#include "app_lib/voice_assets/pocket/install.hpp"

extern char** environ;

namespace app_lib::model_preparation {

namespace fs = std::filesystem;
namespace ma = shared::model_assets;

namespace {

constexpr std::string_view kLog = "app_lib::model_preparation";
constexpr std::string_view kInvalidArgument = "Invalid model setup argument";
constexpr std::string_view kNotAbsolute = "The previous model folder must be an absolute path";

std::mutex g_stdout_mutex;

// The language part of a locale value: "de_DE.UTF-8@euro" gives "de_DE"; "C" and "POSIX" none.
std::optional<std::string> locale_language(std::string_view value) {
  value = value.substr(0, value.find_first_of(".@"));
  if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
  return std::string(value);
}

std::map<std::string, std::string> process_env() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

bool loopback_host(const base::net::Url& url) {
  return url.host_is_ip && (url.host == "::1" || url.host.starts_with("127."));
}

}  // namespace

std::string stdout_line(const base::json::Value& value) { return base::json::dump(value) + "\n"; }

void print_stdout_line(const base::json::Value& value) {
  const std::string line = stdout_line(value);
  std::lock_guard lock(g_stdout_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::optional<std::expected<SetupArguments, std::string>> read_setup_arguments(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), kPrepareModelsFlag) == args.end()) return std::nullopt;
  SetupArguments out;
  bool flag_taken = false;
  for (const std::string& arg : args) {
    if (!flag_taken && arg == kPrepareModelsFlag) {
      flag_taken = true;
      continue;
    }
    if (!base::text::is_valid_utf8(arg) || !arg.starts_with(kModelSourcePrefix)) {
      return std::unexpected(std::string(kInvalidArgument));
    }
    fs::path path(arg.substr(kModelSourcePrefix.size()));
    if (out.previous_model_folder || !path.is_absolute()) return std::unexpected(std::string(kNotAbsolute));
    out.previous_model_folder = std::move(path);
  }
  return out;
}

std::string asset_base_url(const fs::path& voice_resources) {
  auto text = base::fs::read_file(voice_resources / "model-asset-server", 2048);
  if (!text) return std::string(ma::kDefaultAssetBaseUrl);
  std::string_view value = *text;
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) value.remove_suffix(1);
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  auto url = base::net::parse_url(value);
  if (!url || url->has_userinfo || (url->scheme != "https" && !(url->scheme == "http" && loopback_host(*url)))) {
    base::log::warn(kLog, "model preparation: the configured asset server is not a secure address; using the default");
    return std::string(ma::kDefaultAssetBaseUrl);
  }
  return std::string(value);
}

std::vector<std::string> user_languages(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  auto get = [&](const char* name) -> std::string_view {
    auto it = env.find(name);
    return it == env.end() ? std::string_view() : std::string_view(it->second);
  };
  std::string_view language = get("LANGUAGE");
  if (!language.empty()) {
    std::size_t start = 0;
    while (start <= language.size()) {
      std::size_t end = language.find(':', start);
      if (end == std::string_view::npos) end = language.size();
      if (auto l = locale_language(language.substr(start, end - start))) out.push_back(*l);
      start = end + 1;
    }
  }
  if (out.empty()) {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      std::string_view v = get(name);
      if (v.empty()) continue;
      if (auto l = locale_language(v)) out.push_back(*l);
      break;
    }
  }
  return out;
}

std::vector<std::string> user_languages() {
  auto out = user_languages(process_env());
  const auto keyboards = keyboard_languages::keyboard_layout_languages();
  out.insert(out.end(), keyboards.begin(), keyboards.end());
  return out;
}

int run_preparation(const std::expected<SetupArguments, std::string>& arguments, const SetupEnvironment& env) {
  auto steps = [&]() -> std::expected<void, std::string> {
    if (!arguments) return std::unexpected(arguments.error());
    const std::optional<fs::path>& previous = arguments->previous_model_folder;

    auto voice_resources = dictation_models::agent_voice_resources_dir(env.resources);
    if (!voice_resources) return std::unexpected(voice_resources.error());
    if (!env.roaming_app_data || !env.roaming_app_data->is_absolute() ||
        env.identifier.empty() || env.identifier == "." || env.identifier == ".." ||
        env.identifier.find('/') != std::string::npos) {
      return std::unexpected(std::string("Could not locate the app data folder"));
    }
    const fs::path data_folder = *env.roaming_app_data / env.identifier;
    const std::string base_url = asset_base_url(*voice_resources);

    auto model_set = ma::load_model_set_manifest(*voice_resources, data_folder, base_url);
    if (!model_set) return std::unexpected(model_set.error());

    base::json::Value status = base::json::Value::object();
    status["kind"] = "status";
    status["message"] = "Checking the voice models already on this computer\u2026";
    status["phase"] = "install";
    env.line(status);

    auto model_sources = ma::whisper_dirs(*voice_resources, data_folder, previous);
    if (!model_sources) return std::unexpected(model_sources.error());
    auto prepared = ma::prepare_model_set(model_set->manifest, model_set->folder, *voice_resources / "models",
                                          *model_sources, base_url);
    if (!prepared) return std::unexpected(prepared.error());

    auto cached = ma::prune_model_versions(data_folder);
    if (!cached) return std::unexpected(cached.error());
    std::vector<fs::path> voice_sources;
    if (previous) voice_sources.push_back(*previous);
    voice_sources.insert(voice_sources.end(), cached->begin(), cached->end());

    return voice_assets::pocket::prepare_for_setup(*voice_resources, data_folder, env.languages, voice_sources,
                                                   env.line, base_url, env.clock);
  };
  auto result = steps();
  if (result) return 0;
  base::json::Value error = base::json::Value::object();
  error["kind"] = "error";
  error["message"] = result.error();
  env.line(error);
  env.error_text(result.error() + "\n");
  return 1;
}

std::optional<int> parse_setup_arguments(std::string_view identifier) {
  const auto& all = base::process_args();
  std::vector<std::string> args(all.empty() ? all.begin() : all.begin() + 1, all.end());
  auto arguments = read_setup_arguments(args);
  if (!arguments) return std::nullopt;
  SetupEnvironment env;
  env.resources = lib::resources_dir();
  env.roaming_app_data = platform::known_folders().get(platform::KnownFolder::RoamingAppData);
  env.identifier = std::string(identifier);
  env.languages = user_languages();
  env.line = [](const base::json::Value& value) { print_stdout_line(value); };
  env.error_text = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  return run_preparation(*arguments, env);
}

}  // namespace app_lib::model_preparation
