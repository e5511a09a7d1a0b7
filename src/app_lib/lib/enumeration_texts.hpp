#pragma once
// Texts of two enumerations owned elsewhere: the display text of a Claude app shortcut setting,
// and the AI polish state of a dictation history record read from its JSON name.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app_lib/lib/argument_records.hpp"
#include "base/json/read.hpp"

namespace app_lib::lib {

// "QuickEntry" or "Voice" (the JSON names begin in lower case: "quickEntry", "voice").
std::string_view claude_setting_text(ClaudeSetting setting);

enum class AiPolishState : std::uint8_t { off, pending, ok, not_improved, interrupted };
// The state of a name compared exactly, or "unknown variant `x`, expected one of `off`, `pending`,
// `ok`, `not_improved`, `interrupted`".
std::expected<AiPolishState, std::string> ai_polish_state_from_str(std::string_view name);
std::string_view ai_polish_state_name(AiPolishState state);
// From a JSON string or a one-member object {"name": null}.
void json_read(const base::json::Node& node, AiPolishState& out);
void json_write(base::json::Ordered& out, const AiPolishState& value);

}  // namespace app_lib::lib

// "{}" writes the display text whole; a width, fill or alignment is not applied.
template <>
struct fmt::formatter<app_lib::lib::ClaudeSetting> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Context>
  auto format(app_lib::lib::ClaudeSetting setting, Context& ctx) const {
    const std::string_view text = app_lib::lib::claude_setting_text(setting);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
