#pragma once
// Choosing an option of a combo box by its name instead of typing into it: the list is opened
// through the box's accessibility actions, the option the text names is found
// (desktop_option_pick), selected, the list closed again, and the box's shown value read back.
// A box that takes typed text, or whose list stays empty, is declined (the caller types instead).
//
// Threads: blocks its caller (a blocking worker); the waits for the list to fill and for the box
// to show the choice poll every 20 ms on the desktop's clock.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_lib/companion_core/desktop_semantic_actions_uia.hpp"

namespace app_lib::companion_core::desktop_semantic_choose_uia {

using desktop_semantic_actions_uia::CancelFlag;
using desktop_semantic_actions_uia::CheckedSemanticTarget;
using platform::desktop::AccessibilityReader;
using platform::desktop::Desktop;
using platform::desktop::WindowHandle;

struct Declined {
  friend bool operator==(const Declined&, const Declined&) = default;
};
struct Chosen {
  std::string label;
  std::optional<std::string> shown_value;
  friend bool operator==(const Chosen&, const Chosen&) = default;
};
using ChooseOutcome = std::variant<Declined, Chosen>;

std::expected<ChooseOutcome, std::string> choose_option(Desktop& desktop, WindowHandle window,
                                                        const CheckedSemanticTarget& target, std::uint32_t timeout_ms,
                                                        const CancelFlag& cancel, std::string_view wanted);

// A list to choose from: it opens and closes, takes no typed text and has no edit field inside.
bool is_pick_list(AccessibilityReader& reader, std::uint64_t element);
// The options' names once the list shows at least one (or the wait ran out); the list is closed
// again when it stays empty.
std::expected<std::vector<std::string>, std::string> open_list(Desktop& desktop, AccessibilityReader& reader,
                                                               std::uint64_t element, std::chrono::milliseconds wait);
// The list's items below the box (list items, or the menu items a toolkit's pop-up list shows).
std::expected<std::vector<platform::desktop::FetchedElement>, std::string> list_items(AccessibilityReader& reader,
                                                                                      std::uint64_t element);
std::string item_name(const platform::desktop::FetchedElement& item);
void close_list(AccessibilityReader& reader, std::uint64_t element);
// Selects the option at `index` once more found under `label`, closes the list and reads the
// box's value until it shows the label (or the wait runs out).
std::expected<std::optional<std::string>, std::string> choose_in_list(Desktop& desktop, AccessibilityReader& reader,
                                                                      std::uint64_t element, std::size_t index,
                                                                      std::string_view label,
                                                                      std::chrono::milliseconds wait);

}  // namespace app_lib::companion_core::desktop_semantic_choose_uia
