#pragma once
// Compactions of a live runtime's context reported to the service: `runtime.context_compacted`
// for an idle compaction that finished ("idle") or one the agent did by itself ("native"). Every
// compaction counts in the runtime's `compaction_count`, which the idle maintenance's limit reads.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace app_lib::companion_core::cli_runner {
class CliRunner;
}

namespace app_lib::companion_core::cli_runner::compaction_report {

// The identifier of the last native compaction a session reader reported.
using ReportSlot = std::optional<std::string>;

Value context_compacted_frame(std::string execution_id, std::string cli_session_id, std::string_view source);
// `_korvel_auto_compaction_compacted` true; `compaction_count` one more (saturating), else 1.
void mark_compacted(Value& metadata);
// The decision of a native report: nothing while an idle compaction runs or for a compaction id
// already reported; otherwise the compaction counts, and a frame unless the execution is a warm-up.
std::optional<Value> native_compaction_frame(ReportSlot& slot, Value& metadata, const std::string& execution_id,
                                             const std::string& cli_session_id,
                                             const std::optional<std::string>& compaction_id);
// Reports one native compaction of the runtime (key, generation).
boost::asio::awaitable<void> send_compaction_report(ReportSlot& slot, CliRunner& runner, std::string key,
                                                    IdentityGeneration generation,
                                                    std::optional<std::string> compaction_id);

}  // namespace app_lib::companion_core::cli_runner::compaction_report
