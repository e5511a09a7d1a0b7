#pragma once
// The one installed application that a name chooses, for the desktop actions that name an
// application, and the candidates listed when no single one is chosen.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/companion_core/desktop_actions/result_records.hpp"

namespace app_lib::lib {

using companion_core::desktop_actions::AppRecord;

// At most this many candidates are listed in a refusal.
inline constexpr std::size_t kMaxAppCandidates = 8;

// `query` is already trimmed and lower-cased. An application matches when its lower-cased name,
// or its lower-cased bundle id, equals the query. One match is chosen; several are chosen only
// when they all carry the first one's non-empty bundle id (one package under several entries:
// the first running one, else the first); otherwise "app_candidates: " and the matches. Without
// a match: the candidates text of the first applications, or "no app found matching " and the
// quoted query when there are none. The answer is the chosen application's index.
// `running` tells whether application i runs; it is asked only when several entries of one
// package match.
std::expected<std::size_t, std::string> choose_app_by_name(const std::vector<AppRecord>& apps, std::string_view query,
                                                           const std::function<bool(std::size_t)>& running);

// "app_candidates: " and the first eight as [{"name", "bundle_id"?, "path"?}]: the bundle id when
// not empty, the path when not empty and not the bundle id.
std::string app_candidates_text(const std::vector<const AppRecord*>& apps);

}  // namespace app_lib::lib
