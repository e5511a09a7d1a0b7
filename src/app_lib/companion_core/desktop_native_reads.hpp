#pragma once
// The executor's hand-over of the two text actions on a snapshot field, get_field_text and
// select_text: every other action name is not handled. A success is recorded as the execution's
// current target.
//
// Threads: run_native_read is a coroutine on the runtime's executor; its workers run on the
// runtime's blocking pool.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_execution_targets.hpp"
#include "app_lib/companion_core/desktop_field_text.hpp"

namespace app_lib::companion_core::desktop_native_reads {

struct NotHandled {
  friend bool operator==(const NotHandled&, const NotHandled&) = default;
};
// Not handled, the result object, or the error text.
using NativeRead = std::variant<NotHandled, nlohmann::json, std::string>;

boost::asio::awaitable<NativeRead> run_native_read(const desktop_field_text::TextActionContext& context,
                                                   desktop_execution_targets::ExecutionTargetTable& targets,
                                                   std::string action, nlohmann::json params,
                                                   std::optional<desktop_semantic_actions_uia::SemanticOwner> owner,
                                                   desktop_semantic_actions_uia::CancelFlag cancel);

}  // namespace app_lib::companion_core::desktop_native_reads
