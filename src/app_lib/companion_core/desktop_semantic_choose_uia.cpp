#include "app_lib/companion_core/desktop_semantic_choose_uia.hpp"

#include <fmt/format.h>

#include "app_lib/companion_core/desktop_option_pick.hpp"
#include "app_lib/companion_core/desktop_semantic_focus_uia.hpp"
#include "app_lib/companion_core/desktop_semantic_search.hpp"
#include "app_lib/companion_core/desktop_semantics_uia_bounds.hpp"

namespace app_lib::companion_core::desktop_semantic_choose_uia {
namespace {

constexpr int kEdit = 50004;
constexpr int kListItem = 50007;
constexpr int kMenuItem = 50011;
constexpr std::chrono::milliseconds kPoll(20);

std::optional<int> expand_state(AccessibilityReader& reader, std::uint64_t element) {
  auto live = reader.refresh(element);
  if (!live) return std::nullopt;
  return live->expand_state;
}

void collect_items(AccessibilityReader& reader, std::uint64_t element, int depth,
                   std::vector<platform::desktop::FetchedElement>& out, std::optional<std::string>& failure) {
  auto children = reader.children(element);
  if (!children) {
    if (depth == 0) failure = children.error().text;
    return;
  }
  for (auto& child : *children) {
    if (!child) continue;
    const auto type = child->properties.control_type;
    const bool item = type == kListItem || type == kMenuItem;
    if (item) out.push_back(*child);
    // Options do not hold options; containers (the pop-up menu, a list) do.
    if (!item && depth < 8) collect_items(reader, child->ref, depth + 1, out, failure);
  }
}

// The same words: split at white space, each lower-cased.
bool same_words(std::string_view a, std::string_view b) {
  return desktop_semantic_search::collapse_whitespace(a) == desktop_semantic_search::collapse_whitespace(b);
}

}  // namespace

bool is_pick_list(AccessibilityReader& reader, std::uint64_t element) {
  auto live = reader.refresh(element);
  if (!live || live->expand_collapse != true) return false;
  if (live->text_pattern == true) return false;  // it takes typed text
  auto children = reader.children(element);
  if (!children || children->empty()) return true;
  for (const auto& child : *children)
    if (child && child->properties.control_type == kEdit) return false;
  return true;
}

std::expected<std::vector<platform::desktop::FetchedElement>, std::string> list_items(AccessibilityReader& reader,
                                                                                      std::uint64_t element) {
  std::vector<platform::desktop::FetchedElement> out;
  std::optional<std::string> failure;
  collect_items(reader, element, 0, out, failure);
  if (failure) return std::unexpected("the list could not be read: " + *failure);
  return out;
}

std::string item_name(const platform::desktop::FetchedElement& item) { return item.properties.name.value_or(""); }

void close_list(AccessibilityReader& reader, std::uint64_t element) {
  if (expand_state(reader, element) == 1) (void)reader.act(element, platform::desktop::ElementAction::Collapse);
}

std::expected<std::vector<std::string>, std::string> open_list(Desktop& desktop, AccessibilityReader& reader,
                                                               std::uint64_t element, std::chrono::milliseconds wait) {
  auto live = reader.refresh(element);
  if (!live) return std::unexpected("this list will not open: " + live.error().text);
  if (live->expand_collapse != true) return std::unexpected(std::string("this list will not open: it does not open or close"));
  if (live->expand_state != 1) {
    if (auto opened = reader.act(element, platform::desktop::ElementAction::Expand); !opened) {
      return std::unexpected("the application refused to open the list: " + opened.error().text);
    }
  }
  const auto started = desktop.now();
  std::vector<std::string> names;
  for (;;) {
    auto items = list_items(reader, element);
    if (!items) {
      close_list(reader, element);
      return std::unexpected(items.error());
    }
    names.clear();
    for (const auto& item : *items) names.push_back(item_name(item));
    if (!names.empty() || desktop.now() - started >= wait) break;
    desktop.sleep_for(kPoll);
  }
  if (names.empty()) close_list(reader, element);
  return names;
}

std::expected<std::optional<std::string>, std::string> choose_in_list(Desktop& desktop, AccessibilityReader& reader,
                                                                      std::uint64_t element, std::size_t index,
                                                                      std::string_view label,
                                                                      std::chrono::milliseconds wait) {
  std::optional<std::string> failure;
  auto items = list_items(reader, element);
  if (!items) {
    failure = items.error();
  } else if (index >= items->size() || item_name((*items)[index]) != label) {
    failure = "the list changed while it was open; read the window again";
  } else if (auto chosen = reader.act((*items)[index].ref, platform::desktop::ElementAction::Select); !chosen) {
    failure = "the application refused to choose that option: " + chosen.error().text;
  }
  close_list(reader, element);
  if (failure) return std::unexpected(*failure);
  const auto started = desktop.now();
  std::optional<std::string> shown;
  for (;;) {
    auto value = reader.value(element);
    shown = value ? std::optional<std::string>(*value) : std::nullopt;
    if (shown && same_words(*shown, label)) break;
    if (desktop.now() - started >= wait) break;
    desktop.sleep_for(kPoll);
  }
  return shown;
}

std::expected<ChooseOutcome, std::string> choose_option(Desktop& desktop, WindowHandle window,
                                                        const CheckedSemanticTarget& target, std::uint32_t timeout_ms,
                                                        const CancelFlag& cancel, std::string_view wanted) {
  auto found = desktop_semantic_actions_uia::relocate(desktop, window, target, timeout_ms);
  if (!found) return std::unexpected(found.error());
  auto& reader = *found->reader;
  const auto box = found->element.ref;
  if (found->state.control_type != "ComboBox" || !is_pick_list(reader, box)) return Declined{};
  if (found->state.enabled != true) return std::unexpected(std::string("that list is disabled"));
  if (auto activation =
          desktop_semantic_focus_uia::check_element_window(desktop, target.window_id, window, found->element_window)) {
    auto raised = desktop_semantics_uia_bounds::focus_semantic_window(desktop, target.window_id, window, *activation);
    if (!raised) return std::unexpected(raised.error());
  }
  if (desktop_semantic_actions_uia::is_cancelled(cancel)) {
    return std::unexpected(std::string(desktop_semantic_actions_uia::kCancelled));
  }
  auto options = open_list(desktop, reader, box, std::chrono::seconds(1));
  if (!options) return std::unexpected(options.error());
  if (options->empty()) return Declined{};
  const auto match = desktop_option_pick::match_option(*options, wanted);
  const auto* one = std::get_if<desktop_option_pick::OneMatch>(&match);
  if (!one) {
    close_list(reader, box);
    return std::unexpected(desktop_option_pick::no_choice_error(wanted, *options, match));
  }
  if (desktop_semantic_actions_uia::is_cancelled(cancel)) {
    close_list(reader, box);
    return std::unexpected(std::string(desktop_semantic_actions_uia::kCancelled));
  }
  const std::string label = (*options)[one->index];
  auto shown = choose_in_list(desktop, reader, box, one->index, label, std::chrono::milliseconds(500));
  if (!shown) return std::unexpected(shown.error());
  return Chosen{label, *shown};
}

}  // namespace app_lib::companion_core::desktop_semantic_choose_uia
