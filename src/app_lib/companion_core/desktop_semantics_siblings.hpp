#pragma once
// Folding long runs of like siblings: under one parent at most five listed elements of one role
// are kept, the rest are omitted with everything below them and reported as groups. Controls that
// carry input and unnamed containers are never counted. Pure; any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_lib/companion_core/desktop_semantics_shaping.hpp"

namespace app_lib::companion_core::desktop_semantics_siblings {

using Links = std::vector<std::optional<std::size_t>>;

using desktop_semantics_shaping::RepeatGroup;

struct Omission {
  std::vector<bool> omitted;
  std::vector<RepeatGroup> groups;  // only those that lost members, in the order they were made
};

inline constexpr std::uint64_t kShown = 5;

Omission omit_repeated_siblings(const Links& parents, const std::vector<std::string>& roles, const std::vector<bool>& listed,
                                const std::vector<bool>& named, const std::vector<bool>& stateful);

}  // namespace app_lib::companion_core::desktop_semantics_siblings
