#include "app_lib/desktop_focus_context/file_manager_view.hpp"

#include <exception>

namespace app_lib::desktop_focus_context {

nlohmann::json file_manager_view(const FileManagerState& state, const std::optional<std::string>& item_name,
                                 const DescribePath& describe_path) {
  using Json = nlohmann::json;
  if (!state) return Json{{"file_manager", false}};
  const Json unresolved = {{"file_manager", true}, {"resolved", false}};

  std::vector<std::string> given;
  const std::vector<std::string>* items = nullptr;
  if (item_name) {
    given.push_back(*item_name);
    items = &given;
  } else if (state->items) {
    items = &*state->items;
  }
  if (items == nullptr || items->empty() || !state->folder || !describe_path) return unresolved;

  for (const auto& item : *items) {
    std::expected<std::optional<std::string>, std::string> described;
    try {
      described = describe_path(*state->folder, item);
    } catch (const std::exception&) {
      return unresolved;  // a failing description counts as an error text
    }
    if (!described) return unresolved;
    if (*described) return Json{{"file_manager", true}, {"resolved", true}, {"reason", **described}};
  }
  return Json{{"file_manager", true}, {"resolved", true}, {"reason", nullptr}};
}

}  // namespace app_lib::desktop_focus_context
