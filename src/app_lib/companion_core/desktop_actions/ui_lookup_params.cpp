#include "app_lib/companion_core/desktop_actions/ui_lookup_params.hpp"

#include <array>

#include "app_lib/companion_core/desktop_actions/params_read.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_actions {

namespace j = base::json;

namespace {
// An optional field that an array may also leave off at its end.
constexpr j::FieldFlags kOpt = j::defaulted;
constexpr std::array<std::string_view, 2> kPurposeNames{"tree", "evidence"};
}  // namespace

void json_read(const j::Node& node, ReadPurpose& out) {
  out = static_cast<ReadPurpose>(j::read_unit_choice(node, kPurposeNames));
}

void json_write(j::Ordered& out, const ReadPurpose& value) { out = std::string(purpose_name(value)); }

std::string_view purpose_name(ReadPurpose purpose) {
  switch (purpose) {
    case ReadPurpose::tree: return "tree";
    case ReadPurpose::evidence: return "evidence";
    case ReadPurpose::lookup: return "lookup";
  }
  return "tree";
}

constexpr auto json_record(const ScopeTarget*) {
  using T = ScopeTarget;
  return j::record<T>("ScopeTarget", j::field<&T::snapshot_id>("snapshot_id"), j::field<&T::element_id>("element_id"))
      .deny_unknown_fields();
}
KORVEL_JSON_HOOKS(ScopeTarget)

constexpr auto json_record(const InspectUiTreeParams*) {
  using T = InspectUiTreeParams;
  return j::record<T>("InspectUiTreeParams", j::field<&T::window_id>("window_id"), j::field<&T::scope>("scope", kOpt),
                      j::field<&T::max_depth>("max_depth", j::defaulted),
                      j::field<&T::max_nodes>("max_nodes", j::defaulted),
                      j::field<&T::timeout_ms>("timeout_ms", j::defaulted),
                      j::field<&T::allow_unchanged>("allow_unchanged", j::defaulted),
                      j::field<&T::actionable_only>("actionable_only", j::defaulted),
                      j::field<&T::max_chars>("max_chars", kOpt), j::field<&T::purpose>("purpose", j::defaulted));
}
KORVEL_JSON_HOOKS(InspectUiTreeParams)

constexpr auto json_record(const SearchQuery*) {
  using T = SearchQuery;
  return j::record<T>("SearchQuery", j::field<&T::title>("title", kOpt), j::field<&T::title_any>("title_any", kOpt),
                      j::field<&T::role>("role", kOpt))
      .deny_unknown_fields();
}
KORVEL_JSON_HOOKS(SearchQuery)

constexpr auto json_record(const SearchUiElementsParams*) {
  using T = SearchUiElementsParams;
  return j::record<T>("SearchUiElementsParams", j::field<&T::window_id>("window_id"), j::field<&T::query>("query"),
                      j::field<&T::limit>("limit", kOpt), j::field<&T::scope>("scope", kOpt))
      .deny_unknown_fields();
}
KORVEL_JSON_HOOKS(SearchUiElementsParams)

constexpr auto json_record(const FindUiElementParams*) {
  using T = FindUiElementParams;
  return j::record<T>("FindUiElementParams", j::field<&T::window_id>("window_id"), j::field<&T::title>("title"),
                      j::field<&T::role>("role", kOpt), j::field<&T::passages>("passages", j::defaulted))
      .deny_unknown_fields();
}
KORVEL_JSON_HOOKS(FindUiElementParams)

constexpr auto json_record(const LookupTarget*) {
  using T = LookupTarget;
  return j::record<T>("LookupTarget", j::field<&T::title>("title"), j::field<&T::role>("role", kOpt),
                      j::field<&T::passages>("passages", j::defaulted))
      .deny_unknown_fields();
}
KORVEL_JSON_HOOKS(LookupTarget)

constexpr auto json_record(const FindUiElementsParams*) {
  using T = FindUiElementsParams;
  return j::record<T>("FindUiElementsParams", j::field<&T::window_id>("window_id"), j::field<&T::targets>("targets"))
      .deny_unknown_fields();
}
KORVEL_JSON_HOOKS(FindUiElementsParams)

constexpr auto json_record(const TextQuery*) {
  using T = TextQuery;
  return j::record<T>("TextQuery", j::field<&T::text>("text"), j::field<&T::occurrence>("occurrence", kOpt),
                      j::field<&T::near>("near", j::defaulted));
}
KORVEL_JSON_HOOKS(TextQuery)

constexpr auto json_record(const FindWindowTextParams*) {
  using T = FindWindowTextParams;
  return j::record<T>("FindWindowTextParams", j::field<&T::window_id>("window_id"), j::field<&T::queries>("queries"),
                      j::field<&T::settle>("settle", kOpt));
}
KORVEL_JSON_HOOKS(FindWindowTextParams)

// Both elements of its array form are needed (each may be null).
constexpr auto json_record(const ExpectedElement*) {
  using T = ExpectedElement;
  return j::record<T>("ExpectedElement", j::field<&T::label>("label"), j::field<&T::role>("role")).deny_unknown_fields();
}

j::Result<InspectUiTreeParams> parse_inspect_ui_tree_params(j::Value params) {
  return parse_params<InspectUiTreeParams>(std::move(params));
}
j::Result<SearchUiElementsParams> parse_search_ui_elements_params(j::Value params) {
  return parse_params<SearchUiElementsParams>(std::move(params));
}
j::Result<FindUiElementsParams> parse_find_ui_elements_params(j::Value params) {
  return parse_params<FindUiElementsParams>(std::move(params));
}
j::Result<FindWindowTextParams> parse_find_window_text_params(j::Value params) {
  return parse_params<FindWindowTextParams>(std::move(params));
}
j::Result<FindUiElementParams> parse_find_ui_element_params(j::Value params) {
  auto out = parse_params<FindUiElementParams>(std::move(params));
  if (!out) return std::unexpected(std::string(kFindUiElementInvalid));
  return out;
}
std::optional<ExpectedElement> read_expected_element(const j::Value& value) {
  auto out = j::read<ExpectedElement>(value);
  if (!out) return std::nullopt;
  return std::move(*out);
}

j::Result<std::string> validate_query(std::string_view text) {
  auto trimmed = base::text::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(std::string("query must not be empty"));
  return std::string(trimmed);
}

std::optional<std::string> check_target_count(const FindUiElementsParams& params) {
  const auto n = params.targets.size();
  if (n == 0 || n > 60) return "find_ui_elements takes between 1 and 60 labels, not " + std::to_string(n);
  return std::nullopt;
}

std::optional<std::string> check_lookup_complete(const j::Value& snapshot) {
  if (snapshot.is_object()) {
    auto it = snapshot.find("truncated");
    if (it != snapshot.end() && it->is_boolean() && !it->get<bool>()) return std::nullopt;
  }
  return std::string(kLookupIncomplete);
}

}  // namespace app_lib::companion_core::desktop_actions
