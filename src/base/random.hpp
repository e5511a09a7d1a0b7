#pragma once
// Bytes from the system's random generator (getrandom), for secrets and identifiers. Safe from any
// thread; it may wait only until the kernel's generator is first seeded at boot.
#include <cstdint>
#include <expected>
#include <span>

namespace base {

// Fills `out`; on failure the errno value.
std::expected<void, int> random_bytes(std::span<std::uint8_t> out);

}  // namespace base
