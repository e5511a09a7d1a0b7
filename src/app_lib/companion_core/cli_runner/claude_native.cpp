#include "app_lib/companion_core/cli_runner/claude_native.hpp"

#include <array>

#include "base/json/text.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/cli_runner/agent_child.hpp"
#include "app_lib/companion_core/cli_runner/prompt_delivery.hpp"

namespace app_lib::companion_core::cli_runner::claude_native {

namespace {

const Value& member_or_null(const Value& v, std::string_view key) {
  static const Value kNull = nullptr;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

bool optional_text_matches(const std::optional<std::string>& own, const Value& given) {
  if (!own) return !given.is_string();
  return given.is_string() && given.get_ref<const std::string&>() == *own;
}

}  // namespace

bool parent_identity_matches(const RuntimeEntry& entry, const Value& identity) {
  const Value& session = member_or_null(identity, "cli_session_id");
  const std::string session_text = session.is_string() ? session.get<std::string>() : std::string();
  if (session_text != entry.cli_session_id) return false;
  if (!optional_text_matches(entry.runtime_session_id, member_or_null(identity, "runtime_session_id"))) return false;
  if (!optional_text_matches(entry.runtime_storage_key, member_or_null(identity, "runtime_storage_key"))) return false;
  static constexpr std::array<std::string_view, 5> kKeys = {"conversation_id", "project_id", "companion_install_id",
                                                            "adapter_type", "model"};
  for (auto key : kKeys)
    if (member_or_null(entry.metadata, key) != member_or_null(identity, key)) return false;
  return true;
}

bool runtime_still_running(const RuntimeEntry& entry) {
  if (!entry.child || entry.child->state() != ChildState::Running) return false;
  return !(entry.transport && entry.transport->kind() == TransportKind::OpenCodeServer &&
           entry.transport->marked_stopped());
}

std::expected<std::string, std::string> forward_instruction_prompt(const std::string& native_id,
                                                                  const std::string& message) {
  if (base::text::trim_white_space(native_id).empty() || base::text::trim_white_space(message).empty())
    return std::unexpected(std::string(kForwardIdentityRequired));
  // Keys in this order: message, then to.
  nlohmann::ordered_json args;
  args["message"] = message;
  args["to"] = native_id;
  return std::string(kForwardPromptText) + "\n" + base::json::dump(args);
}

std::optional<std::string> single_text_block(const Value& blocks) {
  if (!blocks.is_array() || blocks.size() != 1) return std::nullopt;
  const Value& block = blocks.front();
  const Value& type = member_or_null(block, "type");
  const Value& text = member_or_null(block, "text");
  if (type != "text" || !text.is_string()) return std::nullopt;
  return text.get<std::string>();
}

void mark_native_control_turn(Value& metadata) {
  if (metadata.is_object()) metadata["_native_control_turn"] = true;
}

boost::asio::awaitable<std::expected<void, std::string>> write_stdin_json_line(prompt_delivery::ClaudeStdin& input,
                                                                              const Value& value) {
  auto writing = input.write_line(base::json::dump(value) + "\n");
  co_return co_await std::move(writing);
}

}  // namespace app_lib::companion_core::cli_runner::claude_native
