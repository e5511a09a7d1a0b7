#include "app_lib/lib/enumeration_texts.hpp"

#include <array>

#include "base/json/record.hpp"

namespace app_lib::lib {

namespace j = base::json;

namespace {
constexpr auto kPolishNames = j::choices("off", "pending", "ok", "not_improved", "interrupted");
}

std::string_view claude_setting_text(ClaudeSetting setting) {
  return setting == ClaudeSetting::quick_entry ? "QuickEntry" : "Voice";
}

std::expected<AiPolishState, std::string> ai_polish_state_from_str(std::string_view name) {
  for (std::size_t i = 0; i < kPolishNames.size(); ++i)
    if (kPolishNames[i] == name) return static_cast<AiPolishState>(i);
  return std::unexpected(j::unknown_variant(name, kPolishNames));
}

std::string_view ai_polish_state_name(AiPolishState state) { return kPolishNames[static_cast<std::size_t>(state)]; }

void json_read(const j::Node& node, AiPolishState& out) {
  out = static_cast<AiPolishState>(j::read_unit_choice(node, kPolishNames));
}

void json_write(j::Ordered& out, const AiPolishState& value) { out = std::string(ai_polish_state_name(value)); }

}  // namespace app_lib::lib
