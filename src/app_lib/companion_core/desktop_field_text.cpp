#include "app_lib/companion_core/desktop_field_text.hpp"

#include "app_lib/companion_core/desktop_actions/params.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_field_text {

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> get_field_text(
    const TextActionContext& context, nlohmann::json params, desktop_semantic_actions_uia::SemanticOwner owner,
    desktop_semantic_actions_uia::CancelFlag cancel) {
  auto read = desktop_actions::parse_target_params(std::move(params));
  if (!read) co_return std::unexpected(std::string("field_text_invalid_target"));
  const auto target = read->semantic_target;
  std::optional<std::expected<desktop_semantic_actions_uia::FieldText, std::string>> field;
  try {
    auto work = [&] { return desktop_semantic_actions_uia::read_field_checked(context.semantic, target, owner, cancel); };
    field = co_await context.runtime.run_blocking(std::move(work));
  } catch (...) {
  }
  if (!field) co_return std::unexpected(std::string("field_text_unavailable: the read worker failed"));
  if (!*field) co_return std::unexpected((*field).error());
  if (base::text::utf8_to_utf16((*field)->text).size() > kMaxFieldUnits) {
    co_return std::unexpected(std::string("field_text_unavailable: the field holds more text than one read returns"));
  }
  co_return nlohmann::json{{"status", "ok"},
                           {"semantic_target",
                            {{"window_id", target.window_id}, {"snapshot_id", target.snapshot_id}, {"element_id", target.element_id}}},
                           {"role", (*field)->role},
                           {"text", std::move((*field)->text)},
                           {"text_serialization", "field_value"},
                           {"focus_changed", false},
                           {"no_input_dispatched", true}};
}

}  // namespace app_lib::companion_core::desktop_field_text
