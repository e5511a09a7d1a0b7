// Image attachments from outside: a data URL as the web UI stores it (strict base64, sniffed type,
// size bounds), and an attachment record as the service sends it (inline image part, screenshot
// text). A stored image decodes back to the same data URL; a record never yields a part whose
// payload is longer than the inline limit.
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/image_content/parts.hpp"
#include "app_lib/local_image_assets/store.hpp"
#include "fuzz_support.hpp"

namespace {

namespace lia = app_lib::local_image_assets;
namespace ic = app_lib::companion_core::image_content;

void check_data_url(std::string_view text) {
  auto decoded = lia::parse_image_data_url(text, std::nullopt);
  if (!decoded) return;
  fuzz::check(decoded->bytes.size() <= lia::kMaxImageBytes, "an image above the size limit was accepted");
  auto again = lia::image_data_url(decoded->bytes);
  fuzz::check(again.has_value(), "an accepted image is not recognised again");
  fuzz::check(*again == text, "an accepted data URL does not come back unchanged");
}

void check_record(std::string_view text) {
  const auto record = nlohmann::json::parse(text, nullptr, false);
  if (record.is_discarded()) return;
  if (auto part = ic::inline_image_block(record)) {
    fuzz::check((*part)["type"] == "image", "an inline part that is no image part");
    fuzz::check((*part)["source"]["data"].get_ref<const std::string&>().size() <= ic::kMaxInlineBase64Chars,
                "an inline payload above the limit");
  }
  if (auto context = ic::screenshot_context_text(record))
    fuzz::check(context->starts_with("[SCREENSHOT_CONTEXT] The next image is screen="), "a malformed screenshot text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::log::set_max_level(base::log::Level::Error);
  const std::string_view input = fuzz::text(data, size);
  check_data_url(input);
  check_record(input);
  return 0;
}
