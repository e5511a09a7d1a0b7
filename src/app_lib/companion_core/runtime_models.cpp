#include "app_lib/companion_core/runtime_models.hpp"

#include "base/json/text.hpp"
#include "app_lib/companion_core/one_shot_cli/codex_auth.hpp"
#include "base/fs/file.hpp"

namespace app_lib::companion_core::runtime_models {

using nlohmann::json;

std::optional<std::vector<json>> codex_models_cache() {
  auto home = one_shot_cli::codex_auth::user_codex_home();
  if (!home) return std::nullopt;
  auto text = base::fs::read_file(*home / "models_cache.json", 64 * 1024 * 1024);
  if (!text) return std::nullopt;
  return codex_models_from(*text);
}

std::optional<std::vector<json>> codex_models_from(std::string_view text) {
  json doc = base::json::parse_outside_or_discarded(text);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto models = doc.find("models");
  if (models == doc.end() || !models->is_array()) return std::nullopt;
  std::vector<json> out;
  for (const auto& entry : *models) {
    if (!entry.is_object()) continue;
    auto visibility = entry.find("visibility");
    if (visibility == entry.end() || *visibility != "list") continue;
    auto slug = entry.find("slug");
    if (slug == entry.end() || !slug->is_string() || slug->get_ref<const std::string&>().empty()) continue;
    json model = json::object();
    model["id"] = *slug;
    auto name = entry.find("display_name");
    model["display_name"] = name != entry.end() && name->is_string() ? *name : *slug;
    auto window = entry.find("context_window");
    model["context_window"] = window != entry.end() && window->is_number_integer() &&
                                      (window->is_number_unsigned() ? window->get<std::uint64_t>() <= INT64_MAX : true)
                                  ? json(window->get<std::int64_t>())
                                  : json(0);
    json efforts = json::array();
    auto levels = entry.find("supported_reasoning_levels");
    if (levels != entry.end() && levels->is_array()) {
      for (const auto& level : *levels) {
        if (level.is_string())
          efforts.push_back(level);
        else if (level.is_object() && level.contains("effort") && level["effort"].is_string())
          efforts.push_back(level["effort"]);
      }
    }
    model["reasoning_efforts"] = std::move(efforts);
    auto modalities = entry.find("input_modalities");
    if (modalities != entry.end() && modalities->is_array()) {
      bool image = false;
      for (const auto& m : *modalities) image = image || m == "image";
      model["image_input"] = image;
    }
    model["free"] = false;
    model["provider"] = "openai";
    model["aliases"] = json::array();
    out.push_back(std::move(model));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace app_lib::companion_core::runtime_models
