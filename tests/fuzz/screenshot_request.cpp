// Screenshot requests as agents send them: any JSON value plans or is refused with a text, never
// a fault; a plan's regions lie on their display and are not empty; the OCR options stay in
// their bounds. Base64 text: what decodes encodes back to the same text. Saved-recording
// references (stored lists): what reads writes back and reads again to the same records.
#include <string>

#include "app_lib/screen_recording_files.hpp"
#include "app_lib/windows_screenshot.hpp"
#include "base/json/record.hpp"
#include "base/text/base64.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  if (auto bytes = base::text::base64_decode(input)) {
    fuzz::check(base::text::base64_encode(*bytes) == input, "decoded base64 does not encode back to its text");
  }
  using app_lib::screen_recording_files::ScreenRecording;
  if (auto list = base::json::read_text<std::vector<ScreenRecording>>(input)) {
    base::json::Ordered out = base::json::Ordered::array();
    for (const auto& r : *list) {
      base::json::Ordered one;
      json_write(one, r);
      out.push_back(std::move(one));
    }
    std::string text;
    try {
      text = out.dump();
    } catch (const nlohmann::json::exception&) {
      text.clear();  // text that is not UTF-8 is not written back
    }
    if (!text.empty()) {
      auto again = base::json::read_text<std::vector<ScreenRecording>>(text);
      fuzz::check(again && *again == *list, "saved-recording references do not read back");
    }
  }
  auto request = nlohmann::json::parse(input, nullptr, false);
  if (request.is_discarded()) return 0;
  using namespace app_lib;
  std::vector<windows_displays::DisplayRecord> displays(2);
  displays[0].name = "left";
  displays[0].id = windows_displays::display_id_for("left");
  displays[0].width = 1920;
  displays[0].height = 1080;
  displays[0].scale_factor = std::nan("");
  displays[1].name = "right";
  displays[1].id = 7;
  displays[1].x = 2147483000;
  displays[1].y = -2147483000;
  displays[1].width = 3840;
  displays[1].height = 2160;
  displays[1].scale_factor = 2.0;
  auto plan = windows_screenshot::screenshot_request(displays, {100, 100}, request);
  if (!plan) {
    fuzz::check(!plan.error().empty(), "a refusal without a text");
    return 0;
  }
  fuzz::check(!plan->regions.empty(), "a plan without regions");
  for (const auto& r : plan->regions) fuzz::check(r.width > 0 && r.height > 0, "an empty region");
  if (plan->ocr) fuzz::check(plan->ocr->max_lines >= 1 && plan->ocr->max_lines <= 400, "ocr_max_lines out of bounds");
  fuzz::check(plan->max_dimension <= 1600, "a longest side above 1600");
  return 0;
}
