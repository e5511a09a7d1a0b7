#pragma once
// get_field_text: the whole text of a field an agent found in a snapshot, read through its value
// or text without changing anything in the application (never a secret field's).
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_semantic_actions_uia.hpp"
#include "base/async/runtime.hpp"

namespace app_lib::companion_core::desktop_field_text {

// What the text actions work with: the desktop and registry, and the runtime whose blocking pool
// runs their workers.
struct TextActionContext {
  desktop_semantic_actions_uia::SemanticContext semantic;
  base::async::Runtime& runtime;
};

inline constexpr std::size_t kMaxFieldUnits = 65536;

// {"status": "ok", "semantic_target", "role", "text", "text_serialization": "field_value",
// "focus_changed": false, "no_input_dispatched": true}, or the read's refusal.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> get_field_text(
    const TextActionContext& context, nlohmann::json params, desktop_semantic_actions_uia::SemanticOwner owner,
    desktop_semantic_actions_uia::CancelFlag cancel);

}  // namespace app_lib::companion_core::desktop_field_text
