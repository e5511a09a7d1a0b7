#pragma once
// The read path shared by get_ui_tree, search_ui_elements, find_ui_element and find_ui_elements:
// the limits of one read by purpose, the inspection that runs the window reader on a blocking
// worker (honouring the action's cancel flag, read once before the read) and schedules the
// registry sweep after each successful read, the lookup read, and the pieces of the unchanged
// answer (element digest lines, the read digest, the short answer).
//
// The window reader itself (walk, shaping, snapshot, admission) is a WindowReader installed by
// the program; it runs on the blocking worker and may block it.
//
// Threads: inspect_ui_tree and read_window_for_lookup are coroutines on the runtime's executor;
// the reader runs on its blocking pool with its own copies of the parameters and identity.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/desktop_actions/ui_lookup_params.hpp"
#include "app_lib/companion_core/desktop_semantic_registry.hpp"
#include "app_lib/companion_core/desktop_semantics_uia.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"

namespace app_lib::companion_core::desktop_semantics_tree_read {

using desktop_actions::InspectUiTreeParams;
using desktop_actions::ReadPurpose;
using desktop_actions::ScopeTarget;

struct ReadIdentity {
  std::string execution_id;
  std::optional<std::string> cli_session_id;
};

using WindowReader = std::function<std::expected<base::json::Value, std::string>(
    const InspectUiTreeParams& params, const ReadIdentity& identity, ReadPurpose purpose)>;

struct InspectionContext {
  base::async::Runtime& runtime;
  base::async::Clock& clock;
  desktop_semantic_registry::SemanticSnapshotRegistry& registry;
  WindowReader reader;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

boost::asio::awaitable<std::expected<base::json::Value, std::string>> inspect_ui_tree(
    const InspectionContext& context, InspectUiTreeParams params, ReadIdentity identity, ReadPurpose purpose,
    CancelFlag cancel);
boost::asio::awaitable<std::expected<base::json::Value, std::string>> read_window_for_lookup(
    const InspectionContext& context, ReadIdentity identity, std::string window_id, std::optional<ScopeTarget> scope,
    CancelFlag cancel);

// The limits one read applies: the scope refusal, then the caps by purpose and the floors.
std::expected<windows_ui_tree::ReadLimits, std::string> read_limits(const InspectUiTreeParams& params, ReadPurpose purpose);
// The character budget of a read: 1000..36000.
std::uint64_t clamp_max_chars(std::uint64_t max_chars);
base::json::Value scope_target_json(const ScopeTarget& scope);
// One compact line per element (its JSON value without `id`).
std::expected<std::vector<std::string>, std::string> element_digest_lines(
    const std::vector<desktop_semantics_uia::SemanticElement>& elements);
// Lowercase hexadecimal SHA-256 over the read's header and its element lines.
std::expected<std::string, std::string> read_digest(const desktop_semantics_uia::SemanticSnapshot& snapshot);
// The short answer to a repeated tree read of an unchanged window.
base::json::Value unchanged_answer(const desktop_semantics_uia::SemanticSnapshot& snapshot);

inline constexpr std::string_view kScopedRead =
    "scoped native UIA reads are unsupported on Windows; read the whole window instead";

}  // namespace app_lib::companion_core::desktop_semantics_tree_read
