#pragma once
// The last step of a read: what to answer once the registry has admitted it. A new window read
// goes out under its own ids; a read of an unchanged window goes out under the kept snapshot's id
// and element ids, or, for the first repeat of a tree read that allows it, as the short unchanged
// answer. Runs on the reader's worker; takes no lock.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app_lib/companion_core/desktop_semantic_registry.hpp"
#include "app_lib/companion_core/desktop_semantics_uia.hpp"
#include "base/json/fwd.hpp"

namespace app_lib::companion_core::desktop_semantics_repeat {

inline constexpr std::string_view kKeptMismatch = "kept snapshot does not match the window that was just read";

// None: go on with `snapshot` (its id and its elements' ids are the kept ones when the registry
// kept a snapshot). A value: the unchanged answer. `mapping`: per element, the position of its
// registry record.
std::expected<std::optional<base::json::Value>, std::string> unchanged_answer(
    const desktop_semantic_registry::AdmissionOutcome& admission, bool lookup_read, bool allow_unchanged,
    desktop_semantics_uia::SemanticSnapshot& snapshot, const std::vector<std::uint64_t>& mapping);

}  // namespace app_lib::companion_core::desktop_semantics_repeat
