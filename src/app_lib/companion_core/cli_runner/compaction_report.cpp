#include "app_lib/companion_core/cli_runner/compaction_report.hpp"

#include <limits>

#include "app_lib/companion_core/cli_runner/cli_runner.hpp"

namespace app_lib::companion_core::cli_runner::compaction_report {

namespace {
bool is_prewarm_id(std::string_view id) { return id.size() >= 8 && id.starts_with("prewarm-"); }
}  // namespace

Value context_compacted_frame(std::string execution_id, std::string cli_session_id, std::string_view source) {
  return Value{{"type", "runtime.context_compacted"},
               {"data",
                {{"cli_session_id", std::move(cli_session_id)},
                 {"execution_id", std::move(execution_id)},
                 {"source", source}}}};
}

void mark_compacted(Value& metadata) {
  if (!metadata.is_object()) metadata = Value::object();
  metadata["_korvel_auto_compaction_compacted"] = true;
  std::uint64_t count = 1;
  auto it = metadata.find("compaction_count");
  // A count written by this program is unsigned; one read back from text may be a signed integer.
  if (it != metadata.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0))) {
    const auto n = it->get<std::uint64_t>();
    count = n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
  }
  metadata["compaction_count"] = count;
}

std::optional<Value> native_compaction_frame(ReportSlot& slot, Value& metadata, const std::string& execution_id,
                                             const std::string& cli_session_id,
                                             const std::optional<std::string>& compaction_id) {
  if (metadata.is_object()) {
    auto running = metadata.find("_korvel_auto_compaction_running");
    if (running != metadata.end() && *running == true) return std::nullopt;
  }
  if (compaction_id && slot == compaction_id) return std::nullopt;
  slot = compaction_id;
  mark_compacted(metadata);
  if (is_prewarm_id(execution_id)) return std::nullopt;
  return context_compacted_frame(execution_id, cli_session_id, "native");
}

boost::asio::awaitable<void> send_compaction_report(ReportSlot& slot, CliRunner& runner, std::string key,
                                                    IdentityGeneration generation,
                                                    std::optional<std::string> compaction_id) {
  std::optional<Value> frame;
  {
    auto locking = runner.runtime_registry().lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = runtime_registry::find_entry(*table, key, generation);
    if (!entry) co_return;
    frame = native_compaction_frame(slot, entry->metadata, entry->execution_id, entry->cli_session_id, compaction_id);
  }
  if (!frame) co_return;
  auto sending = runner.send(std::move(*frame));
  co_await std::move(sending);
}

}  // namespace app_lib::companion_core::cli_runner::compaction_report
