#pragma once
// Model lists of the agent programs, as RuntimeModel JSON objects: the built-in lists for when a
// program cannot tell its models (Claude Code's with its version gates, Codex's, the OpenCode
// starter's one entry), Codex's own model cache, and the catalogue of runtimes and models the
// service is sent.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::runtime_detect {
struct RuntimeStatus;
}

namespace app_lib::companion_core::runtime_models {

inline constexpr std::string_view kStarterModelVariable = "KORVEL_OPENCODE_OPENROUTER_MODEL";
inline constexpr std::string_view kDefaultStarterModel = "qwen/qwen3.8-flash";

// The `RuntimeModel` objects of the entries of `models_cache.json` whose `visibility` is "list"
// and whose `slug` is not empty, in file order: id, display_name, context_window,
// reasoning_efforts, image_input (when the entry lists input modalities), free false, provider
// "openai", aliases []. Nothing without a Codex home, a readable JSON file, a `models` array or a
// qualifying entry.
std::optional<std::vector<nlohmann::json>> codex_models_cache();
// The same, from the text of `models_cache.json`.
std::optional<std::vector<nlohmann::json>> codex_models_from(std::string_view text);

// The twelve Claude Code entries cut to the installed version (the three-part version in the
// text; none or unknown applies both gates).
std::vector<nlohmann::json> claude_fallback_models(const std::optional<std::string>& version_text);
std::vector<nlohmann::json> codex_fallback_models();
// The OpenRouter model the starter runs (KORVEL_OPENCODE_OPENROUTER_MODEL, read at each call).
nlohmann::json starter_model();
nlohmann::json starter_model(std::optional<std::string_view> variable);
// "qwen3.8-flash" -> "qwen3.8 Flash", "gpt-oss-120b" -> "GPT Oss 120b", "llama_3-free" -> "Llama 3".
std::string display_name_from_slug(std::string_view slug);

// {"available_runtimes", "default_runtime", "available_models"} of the records, each runtime's
// models from one source (the metadata cache, Codex's file, a built-in list). Replaces the
// published model catalogue.
nlohmann::json model_catalog(const std::vector<runtime_detect::RuntimeStatus>& runtimes);

// The `available_models` of the last catalogue built; nothing before the first.
std::optional<nlohmann::json> published_model_catalog();

}  // namespace app_lib::companion_core::runtime_models
