// The readers of model and voice pins: a manifest text (model-assets.json and
// pocket-voice-assets.json) and a dictation catalogue text. A manifest that reads must pass its
// rules and read back from its own compact text to the same record and fingerprint.
#include "app_lib/dictation_catalogue/catalogue.hpp"
#include "app_lib/shared/model_assets/manifest.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ma = app_lib::shared::model_assets;
  const std::string_view input = fuzz::text(data, size);
  auto manifest = ma::parse_manifest(input, ma::kDefaultAssetBaseUrl);
  if (manifest) {
    fuzz::check(ma::validate_manifest(*manifest, ma::kDefaultAssetBaseUrl).has_value(), "a read manifest breaks a rule");
    auto again = ma::parse_manifest(ma::manifest_text(*manifest), ma::kDefaultAssetBaseUrl);
    fuzz::check(again && *again == *manifest, "the compact text reads another manifest");
    fuzz::check(ma::manifest_fingerprint(*again) == ma::manifest_fingerprint(*manifest), "the fingerprint moved");
  } else {
    fuzz::check(!manifest.error().empty(), "a refusal without a text");
  }
  auto entries = app_lib::dictation_catalogue::parse_catalogue_text(input, ma::kDefaultAssetBaseUrl);
  if (entries) {
    std::size_t builtins = 0;
    for (const auto& entry : *entries) {
      builtins += entry.builtin ? 1 : 0;
      fuzz::check(ma::validate_manifest(entry.manifest, ma::kDefaultAssetBaseUrl).has_value(), "an entry breaks a rule");
    }
    fuzz::check(builtins == 1, "a catalogue without exactly one built-in model");
  } else {
    fuzz::check(!entries.error().empty(), "a catalogue refusal without a text");
  }
  return 0;
}
