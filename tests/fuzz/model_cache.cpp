// Codex's own model cache (models_cache.json) as the model list reads it: the listed models, each
// with its id (the entry's slug, never empty), a name, a context window and the fixed members;
// or nothing.
#include <string>

#include "app_lib/companion_core/runtime_models.hpp"
#include "base/json/text.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto models = app_lib::companion_core::runtime_models::codex_models_from(fuzz::text(data, size));
  if (!models) return 0;
  fuzz::check(!models->empty(), "an empty list instead of nothing");
  for (const auto& model : *models) {
    fuzz::check(model["id"].is_string() && !model["id"].get<std::string>().empty(), "a model without id");
    fuzz::check(model["context_window"].is_number_integer(), "a context window that is not a number");
    fuzz::check(model["reasoning_efforts"].is_array(), "efforts that are not a list");
    for (const auto& effort : model["reasoning_efforts"]) fuzz::check(effort.is_string(), "an effort that is not text");
    (void)base::json::dump(model);
  }
  return 0;
}
