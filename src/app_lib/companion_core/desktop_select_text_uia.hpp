#pragma once
// The select_text action: the checks of its request (options that only a background edit on
// another platform carries out are refused here), the choice of what to select, the wording of
// its failures for the agent, the replacement text its result hands back, and the action body
// (focus the field, then select the piece in it through its text pattern).
//
// Threads: the checks are pure functions. select_text blocks its caller (a blocking worker of the
// desktop actions) for the focus and the selection.
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_actions/pointer_params.hpp"
#include "app_lib/companion_core/desktop_field_text.hpp"
#include "app_lib/companion_core/desktop_select_text_range.hpp"

namespace app_lib::companion_core::desktop_select_text_uia {

using desktop_actions::SelectTextParams;
using desktop_select_text_range::SelectionTarget;

std::expected<SelectTextParams, std::string> parse_select_text_params(const nlohmann::json& params);
std::expected<void, std::string> refuse_other_platform_options(const SelectTextParams& params);
std::expected<SelectionTarget, std::string> selection_target(const SelectTextParams& params);
// Texts that already speak to the agent ("select_text_..." and "mutation_uncertain:") pass
// unchanged; any other becomes "select_text_refused: {}; nothing was written".
std::string select_text_error(std::string_view failure);
// The request's text, completed with the selection's own final line break when it has none.
std::string replacement_text(std::string_view selection, std::string_view text);

// The action: the request checks, the focus, the selection; {"status": "ok", "selected": true,
// "selection_length" (UTF-16 units of the read-back selection), "text" (the replacement text)}.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> select_text(
    const desktop_field_text::TextActionContext& context, nlohmann::json params,
    desktop_semantic_actions_uia::SemanticOwner owner, desktop_semantic_actions_uia::CancelFlag cancel);

}  // namespace app_lib::companion_core::desktop_select_text_uia
