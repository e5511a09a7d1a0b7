#pragma once
// The step report: what an act's step results say to the agent (how many steps went in, which
// were never tried, and for each step to send again an exact instruction), and the describer of
// a step that was never sent to the extension.
//
// Thread contract: pure functions over values.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/page_view.hpp"

namespace app_lib::companion_core::korvel_browser::step_report {

// The kind key of a step (the first of the kinds it has), "step" for none.
std::string step_kind(const nlohmann::json& step);
nlohmann::json build_step_report(const nlohmann::json& reply, const page_view::PageView& before, bool refs_current);
std::string step_label(const nlohmann::json& result, const page_view::PageView& before);
std::vector<std::string> refused_labels(const nlohmann::json& results, const page_view::PageView& before);
// "{number} {role} {title}" with a role beginning "AX" and a JSON text title.
std::optional<nlohmann::json> parse_candidate(const std::string& text);
// The placeholder result of a step that was not sent.
nlohmann::json describe_step(const nlohmann::json& step, std::uint64_t number);

}  // namespace app_lib::companion_core::korvel_browser::step_report
