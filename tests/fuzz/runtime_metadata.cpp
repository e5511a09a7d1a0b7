// The agent programs' outputs and the runtime metadata cache file, read by their readers: the
// input's first byte picks the reader, the rest is its text. Invariants: a cache that reads writes
// back to a text that reads to the same cache; the version readers keep what they promise; every
// model list entry has an id of its reader's form.
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/runtime_detect.hpp"
#include "app_lib/companion_core/runtime_metadata.hpp"
#include "app_lib/companion_core/runtime_models.hpp"
#include "app_lib/companion_core/runtime_models/claude.hpp"
#include "app_lib/companion_core/runtime_models/opencode.hpp"
#include "app_lib/companion_core/runtime_versions.hpp"
#include "base/json/text.hpp"
#include "fuzz_support.hpp"

namespace {

namespace cc = app_lib::companion_core;
using nlohmann::json;

void check_models(const std::vector<json>& models, std::string_view prefix) {
  for (const auto& m : models) {
    fuzz::check(m.is_object() && m.contains("id") && m["id"].is_string(), "model without an id");
    fuzz::check(m["id"].get<std::string>().starts_with(prefix), "model id of another form");
    fuzz::check(m.contains("display_name") && m["display_name"].is_string(), "model without a name");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discard_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto cache = cc::runtime_metadata::parse_cache(text);
      if (cache) {
        const std::string written = cc::runtime_metadata::write_cache(*cache);
        auto again = cc::runtime_metadata::parse_cache(written);
        fuzz::check(again && *again == *cache, "cache does not read back");
        cc::runtime_metadata::prune_cache(*cache);
        fuzz::check(cache->size() <= cc::runtime_metadata::kMaxEntries, "prune left too many");
      }
      break;
    }
    case 1: {
      auto version = cc::runtime_versions::extract_version(text);
      if (version) {
        fuzz::check(text.find(*version) != std::string_view::npos, "version not taken from the text");
        fuzz::check(cc::runtime_versions::extract_version(*version) == version, "version not stable");
        fuzz::check(cc::runtime_versions::compare_versions(*version, *version) == std::strong_ordering::equal,
                    "version unequal to itself");
      }
      (void)cc::runtime_versions::update_available(text, "1.2.3");
      (void)cc::runtime_versions::parse_github_release(text);
      const auto list = cc::runtime_models::claude_fallback_models(std::string(text));
      fuzz::check(list.size() == 10 || list.size() == 12, "fallback list of another length");
      break;
    }
    case 2: {
      const auto models = cc::runtime_models::opencode::parse_models(text);
      check_models(models, "");
      for (const auto& m : models) fuzz::check(m["id"].get<std::string>().find('/') != std::string::npos, "no provider");
      break;
    }
    case 3: {
      std::vector<std::string> lines;
      std::size_t start = 0;
      while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
      if (auto models = cc::runtime_models::claude::first_catalog_reply(lines)) check_models(*models, "claude-");
      break;
    }
    case 4:
      for (const char* kind : {"claude_cli", "codex_cli", "opencode_cli"}) {
        (void)cc::runtime_detect::interpret_sign_in_output(kind, true, text);
      }
      break;
    default:
      (void)cc::runtime_models::display_name_from_slug(text);
      (void)cc::runtime_models::starter_model(text);
      break;
  }
  return 0;
}
