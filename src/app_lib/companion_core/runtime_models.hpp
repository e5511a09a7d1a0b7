#pragma once
// Model lists of the agent programs. Here: Codex's own model cache, read from the user's Codex
// home. Synchronous file reading.
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::runtime_models {

// The `RuntimeModel` objects of the entries of `models_cache.json` whose `visibility` is "list"
// and whose `slug` is not empty, in file order: id, display_name, context_window,
// reasoning_efforts, image_input (when the entry lists input modalities), free false, provider
// "openai", aliases []. Nothing without a Codex home, a readable JSON file, a `models` array or a
// qualifying entry.
std::optional<std::vector<nlohmann::json>> codex_models_cache();
// The same, from the text of `models_cache.json`.
std::optional<std::vector<nlohmann::json>> codex_models_from(std::string_view text);

}  // namespace app_lib::companion_core::runtime_models
