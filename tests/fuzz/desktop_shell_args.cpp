// What the pages send to the desktop shell: pin rectangles (object or array form) are read or
// refused with a text and always placed inside a work area at a usable size; tray-panel
// acknowledgements wake their opener at most once, and only for a drawn panel; attention reasons
// give a bounded tooltip.
#include <string>

#include "app_lib/lib/visual_records.hpp"
#include "app_lib/tray/tray_state.hpp"
#include "app_lib/windows_desktop_pin.hpp"
#include "app_lib/windows_overlay_window.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  using app_lib::lib::TrayVisualState;
  const auto tip = app_lib::tray_state::tooltip_text(TrayVisualState::Attention, std::string(input), 0);
  fuzz::check(tip.starts_with("Korvel — "), "the tooltip lost its prefix");
  fuzz::check(tip.size() <= std::string("Korvel — ").size() + 110 * 4, "the tooltip is not bounded");

  auto value = nlohmann::json::parse(input, nullptr, false);
  if (value.is_discarded()) return 0;
  namespace pins = app_lib::windows_desktop_pin;
  const std::vector<pins::PinWorkArea> areas = {{{0, 0, 1536, 824}, 1.25, false}, {{1536, 0, 1920, 1040}, 1, true}};
  auto rect = pins::read_overlay_rect(value.is_object() && value.contains("rect") ? value["rect"] : value);
  if (rect) {
    if (auto placed = pins::place_pin_rect(*rect, areas)) {
      const auto& r = placed->rect;
      const auto& w = placed->work_area;
      fuzz::check(r.width >= 1 && r.height >= 1, "a placed pin has no size");
      fuzz::check(r.x >= w.x && r.y >= w.y && r.x + r.width <= w.x + w.width && r.y + r.height <= w.y + w.height,
                  "a placed pin leaves its work area");
    }
  }
  auto slot = std::make_shared<app_lib::windows_overlay_window::PanelReadySlot>();
  int woken = 0;
  slot->waiter = [&] { ++woken; };
  auto match = app_lib::windows_overlay_window::match_tray_panel_ready("r1", 7, slot);
  match(value);
  match(value);
  fuzz::check(woken <= 1, "an acknowledgement woke the opener twice");
  if (woken) {
    const auto ready = app_lib::lib::read_panel_ready(value);
    fuzz::check(ready && ready->rect.width > 0 && ready->rect.height > 0, "an undrawn panel woke the opener");
  }
  return 0;
}
