#include "app_lib/companion_core/desktop_native_reads.hpp"

#include "app_lib/companion_core/desktop_select_text_uia.hpp"

namespace app_lib::companion_core::desktop_native_reads {

boost::asio::awaitable<NativeRead> run_native_read(const desktop_field_text::TextActionContext& context,
                                                   desktop_execution_targets::ExecutionTargetTable& targets,
                                                   std::string action, nlohmann::json params,
                                                   std::optional<desktop_semantic_actions_uia::SemanticOwner> owner,
                                                   desktop_semantic_actions_uia::CancelFlag cancel) {
  if (action != "get_field_text" && action != "select_text") co_return NotHandled{};
  if (!owner) co_return std::string("execution_id is required for task-scoped native discovery");
  std::expected<nlohmann::json, std::string> result = std::unexpected(std::string());
  if (action == "get_field_text") {
    result = co_await desktop_field_text::get_field_text(context, std::move(params), *owner, cancel);
  } else {
    result = co_await desktop_select_text_uia::select_text(context, std::move(params), *owner, cancel);
  }
  if (!result) co_return std::move(result.error());
  targets.record_execution_target(owner->execution_id, action, *result);
  co_return std::move(*result);
}

}  // namespace app_lib::companion_core::desktop_native_reads
