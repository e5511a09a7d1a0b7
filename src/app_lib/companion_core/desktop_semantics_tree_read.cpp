#include "app_lib/companion_core/desktop_semantics_tree_read.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/text.hpp"

namespace app_lib::companion_core::desktop_semantics_tree_read {

using base::json::Value;
using namespace std::chrono_literals;

namespace {

boost::asio::awaitable<void> sweep_after_delay(base::async::Clock& clock,
                                               desktop_semantic_registry::SemanticSnapshotRegistry& registry) {
  auto deadline = clock.now() + 90s + 10ms;
  co_await clock.sleep_until(deadline);
  registry.prune_expired();
}

}  // namespace

boost::asio::awaitable<std::expected<Value, std::string>> inspect_ui_tree(const InspectionContext& context,
                                                                          InspectUiTreeParams params, ReadIdentity identity,
                                                                          ReadPurpose purpose, CancelFlag cancel) {
  if (cancel && cancel->load()) co_return std::unexpected(std::string("UI inspection was cancelled"));
  auto reader = context.reader;
  auto job = [reader, params = std::move(params), identity = std::move(identity), purpose]() {
    if (!reader) return std::expected<Value, std::string>(std::unexpected(std::string("UI Automation is unavailable: no window reader")));
    return reader(params, identity, purpose);
  };
  std::expected<Value, std::string> result;
  try {
    auto run = context.runtime.run_blocking(std::move(job));
    result = co_await std::move(run);
  } catch (const std::exception& e) {
    co_return std::unexpected("semantic UI inspection worker failed: " + std::string(e.what()));
  } catch (...) {
    co_return std::unexpected(std::string("semantic UI inspection worker failed: unknown failure"));
  }
  if (!result) co_return result;
  base::async::spawn(context.runtime.executor(), sweep_after_delay(context.clock, context.registry),
                     "app_lib::companion_core::desktop_semantics_tree_read");
  co_return result;
}

boost::asio::awaitable<std::expected<Value, std::string>> read_window_for_lookup(const InspectionContext& context,
                                                                                 ReadIdentity identity, std::string window_id,
                                                                                 std::optional<ScopeTarget> scope,
                                                                                 CancelFlag cancel) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  Value request{{"window_id", window_id}, {"scope", scope ? scope_target_json(*scope) : Value()},
                {"max_depth", 255}, {"max_nodes", kMax}, {"timeout_ms", kMax}};
  auto params = desktop_actions::parse_inspect_ui_tree_params(std::move(request));
  if (!params) co_return std::unexpected("invalid window for element lookup: " + params.error());
  auto read = inspect_ui_tree(context, std::move(*params), std::move(identity), ReadPurpose::lookup, std::move(cancel));
  co_return co_await std::move(read);
}

std::expected<windows_ui_tree::ReadLimits, std::string> read_limits(const InspectUiTreeParams& params, ReadPurpose purpose) {
  if (params.scope) return std::unexpected(std::string(kScopedRead));
  const bool lookup = purpose == ReadPurpose::lookup;
  const std::uint8_t depth_cap = lookup ? 32 : 20;
  const std::uint64_t nodes_cap = lookup ? 6000 : 2000, time_cap = lookup ? 4000 : 3000;
  windows_ui_tree::ReadLimits limits;
  limits.max_depth = params.max_depth == 0 ? 1 : std::min(params.max_depth, depth_cap);
  limits.max_nodes = params.max_nodes.value == 0 ? 1 : std::min<std::uint64_t>(params.max_nodes.value, nodes_cap);
  limits.timeout_ms = std::clamp<std::uint64_t>(params.timeout_ms, 100, time_cap);
  return limits;
}

std::uint64_t clamp_max_chars(std::uint64_t max_chars) { return std::clamp<std::uint64_t>(max_chars, 1000, 36000); }

Value scope_target_json(const ScopeTarget& scope) {
  return Value{{"snapshot_id", scope.snapshot_id}, {"element_id", scope.element_id}};
}

std::expected<std::vector<std::string>, std::string> element_digest_lines(
    const std::vector<desktop_semantics_uia::SemanticElement>& elements) {
  std::vector<std::string> lines;
  lines.reserve(elements.size());
  try {
    for (const auto& e : elements) {
      Value v = desktop_semantics_uia::element_json(e);
      if (v.is_object()) v.erase("id");
      lines.push_back(base::json::dump(v));
    }
  } catch (const std::exception& e) {
    return std::unexpected("digest UI element: " + std::string(e.what()));
  }
  return lines;
}

std::expected<std::string, std::string> read_digest(const desktop_semantics_uia::SemanticSnapshot& s) {
  auto lines = element_digest_lines(s.elements);
  if (!lines) return std::unexpected(lines.error());
  Value header{{"app_name", s.app_name},
               {"window_id", s.window_id},
               {"coordinate_space", s.coordinate_space},
               {"limits", desktop_semantics_uia::read_limits_json(s.limits)},
               {"truncated", s.truncated},
               {"truncation_reasons", s.truncation_reasons},
               {"count", s.elements.size()}};
  std::string text = base::json::dump(header);
  for (const auto& line : *lines) {
    text += line;
    text += '\n';
  }
  unsigned char hash[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), hash);
  std::string hex;
  for (unsigned char b : hash) hex += fmt::format("{:02x}", b);
  return hex;
}

Value unchanged_answer(const desktop_semantics_uia::SemanticSnapshot& s) {
  const std::string title = s.elements.empty() ? std::string() : s.elements.front().title.value_or("");
  return Value{{"status", "unchanged"},
               {"snapshot_id", s.snapshot_id},
               {"window_id", s.window_id},
               {"app_name", s.app_name},
               {"window_title", title},
               {"coordinate_space", s.coordinate_space},
               {"element_count", s.elements.size()},
               {"elapsed_ms", s.elapsed_ms},
               {"note", fmt::format(
                            "This window was read again and is identical to the tree you were already given in this turn, "
                            "down to every label, position and state it reported, so the {} elements were not sent a second "
                            "time. That earlier tree is still current: snapshot_id above is the live snapshot and every "
                            "element id you were given from it still resolves, so act on them directly. If you no longer "
                            "have that tree, ask for this window once more and it will be sent in full.",
                            s.elements.size())}};
}

}  // namespace app_lib::companion_core::desktop_semantics_tree_read
