#include "app_lib/voice_assets/pocket.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "app_lib/shared/model_assets/manifest.hpp"
#include "app_lib/voice_assets/pocket/install.hpp"

namespace app_lib::voice_assets::pocket {

namespace {

constexpr std::string_view kLog = "app_lib::voice_assets::pocket";

// The catalogue of reply-voice directories. The pins of every file reach the program through
// the generated "pocket-voice-assets.json"; this text keeps the lists the program reads.
constexpr std::string_view kCatalogue = R"(# Reply-voice directories, in install order.
POCKET_LANGUAGES=en de zh kokoro fr es nl cs el et
# Files of every directory without a list of its own (the large weights last).
POCKET_FILES=bundle.json tokenizer.json voices/eponine.safetensors voices/eve.safetensors voices/george.safetensors voices/michael.safetensors text_conditioner.onnx mimi_decoder_int8.onnx flow_lm_flow_int8.onnx flow_lm_step_int8.onnx
POCKET_ZH_FILES=config.json tokenizer.json tokenizer_config.json voices/zf_088.bin voices/zf_086.bin voices/zm_011.bin voices/zm_031.bin onnx/model.onnx
POCKET_ZH_EXPORTED_FILES=onnx/model.onnx
# Kokoro speaks the languages the other directories do not.
POCKET_KOKORO_SPEAKS=it pt hi ja
POCKET_KOKORO_FILES=config.json tokenizer.json tokenizer_config.json onnx/model.onnx
)";

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string value_in(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.starts_with('#')) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(line.substr(0, eq)) == key) return std::string(trim(line.substr(eq + 1)));
  }
  return {};
}

std::string value(std::string_view key) { return value_in(kCatalogue, key); }

bool is_directory(std::string_view name) {
  auto dirs = split_ws(value("POCKET_LANGUAGES"));
  return std::find(dirs.begin(), dirs.end(), name) != dirs.end();
}

std::vector<std::string> speaks(std::string_view directory) {
  auto list = split_ws(value("POCKET_" + upper(directory) + "_SPEAKS"));
  if (!list.empty()) return list;
  if (is_directory(directory)) return {std::string(directory)};
  return {};
}

std::vector<std::string> directories_for(const std::vector<std::string>& language_tags) {
  std::vector<std::string> wanted;
  for (const std::string& tag : language_tags) {
    std::string_view t = trim(tag);
    t = t.substr(0, t.find_first_of("_-"));
    if (t.empty()) continue;
    std::string code(t);
    for (char& c : code) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (std::find(wanted.begin(), wanted.end(), code) == wanted.end()) wanted.push_back(std::move(code));
  }
  std::vector<std::string> out;
  for (const std::string& dir : split_ws(value("POCKET_LANGUAGES"))) {
    bool keep = dir == "en";
    for (const std::string& spoken : speaks(dir)) {
      if (std::find(wanted.begin(), wanted.end(), spoken) != wanted.end()) keep = true;
    }
    if (keep) out.push_back(dir);
  }
  return out;
}

std::string display_name(std::string_view directory) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"de", "German"}, {"fr", "French"}, {"es", "Spanish"}, {"nl", "Dutch"},   {"cs", "Czech"},
      {"el", "Greek"},  {"et", "Estonian"}, {"zh", "Chinese"}, {"kokoro", "Italian, Portuguese, Hindi and Japanese"}};
  for (auto [dir, name] : kNames) {
    if (dir == directory) return std::string(name);
  }
  return "English";
}

std::expected<void, std::string> prepare_for_setup(const std::filesystem::path& voice_resources,
                                                   const std::filesystem::path& data_folder,
                                                   const std::vector<std::string>& language_tags,
                                                   const std::vector<std::filesystem::path>& extra_sources,
                                                   const ReportSink& output, std::string_view base_url,
                                                   base::async::Clock* clock) {
  namespace fs = std::filesystem;
  const fs::path manifest_file = voice_resources / "pocket-voice-assets.json";
  std::error_code ec;
  if (!fs::exists(manifest_file, ec) || ec) return {};
  auto manifest = shared::model_assets::read_manifest(manifest_file, base_url);
  if (!manifest) return std::unexpected(manifest.error());
  const fs::path root = data_folder / "voice-assets" / "pocket";

  std::optional<std::string> first_failure;
  for (const std::string& dir : directories_for(language_tags)) {
    std::vector<fs::path> candidates{voice_resources / "pocket" / dir};
    if (dir == "kokoro") {
      for (const fs::path& extra : extra_sources) candidates.push_back(extra / "onnx-community" / "Kokoro-82M-v1.0-ONNX");
    }
    std::vector<fs::path> sources;
    for (fs::path& candidate : candidates) {
      std::error_code dir_ec;
      if (fs::is_directory(candidate, dir_ec)) sources.push_back(std::move(candidate));
    }
    install::InstallOptions options{.base_url = std::string(base_url), .clock = clock};
    auto installed = install::install_language(*manifest, root, dir, sources, output, options);
    if (!installed) {
      base::log::error(kLog, "pocket voice {}: preparation failed: {}", dir, installed.error());
      if (!first_failure) first_failure = installed.error();
    }
  }
  if (first_failure) return std::unexpected(*first_failure);
  return {};
}

}  // namespace app_lib::voice_assets::pocket
