// The parameters agents send with the semantic desktop actions (the semantic target, points, the
// tree, search, lookup and window-text records) and the search and lookup over a read an agent
// could shape through a window's texts: every reader answers a record or one wrapped message, and
// search and lookup answer without failing on any JSON value.
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_actions/params.hpp"
#include "app_lib/companion_core/desktop_actions/ui_lookup_params.hpp"
#include "app_lib/companion_core/desktop_semantic_find.hpp"
#include "app_lib/companion_core/desktop_semantic_search.hpp"
#include "base/json/text.hpp"
#include "fuzz_support.hpp"

namespace da = app_lib::companion_core::desktop_actions;

namespace {
template <class R>
void wrapped(const R& result) {
  if (!result) fuzz::check(result.error().starts_with(da::kParamsPrefix), "a reading failure is not wrapped");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = base::json::parse(fuzz::text(data, size));
  if (!value) return 0;
  (void)da::read_semantic_target(*value);
  (void)da::read_global_points(*value);
  wrapped(da::parse_target_params(*value));
  wrapped(da::parse_window_params(*value));
  wrapped(da::parse_inspect_ui_tree_params(*value));
  wrapped(da::parse_find_ui_elements_params(*value));
  wrapped(da::parse_find_window_text_params(*value));
  auto find = da::parse_find_ui_element_params(*value);
  if (!find) fuzz::check(find.error() == da::kFindUiElementInvalid, "find_ui_element's failure is not the fixed text");
  (void)da::read_expected_element(*value);
  (void)da::check_lookup_complete(*value);
  auto search = da::parse_search_ui_elements_params(*value);
  wrapped(search);
  if (search) {
    if (auto terms = app_lib::companion_core::desktop_semantic_search::validate_lookup_terms(*search)) {
      (void)app_lib::companion_core::desktop_semantic_search::search_ui_elements(*value, *search, *terms);
      for (const auto& term : *terms) {
        (void)app_lib::companion_core::desktop_semantic_find::find_ui_element(*value, "w", term, search->query.role, true);
      }
    }
  }
  return 0;
}
