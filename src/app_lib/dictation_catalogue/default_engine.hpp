#pragma once
// The default dictation engine ("whisper" on the device, or "system").
#include <atomic>
#include <cstdint>
#include <string>

namespace app_lib::dictation_default {

inline constexpr std::uint64_t kMinMemoryBytes = 7'516'192'768ULL;  // 7 GiB
inline constexpr unsigned kMinProcessors = 4;

// Raised the first time the on-device engine fails in a run; never lowered.
extern std::atomic<bool> on_device_failed;

// The rule: "system" after an on-device failure or with no model ready, else "whisper" with at
// least 4 processors and 7 GiB of memory.
std::string engine_for(unsigned processors, std::uint64_t memory_bytes, bool failed, bool model_ready);
// The rule with this machine's processors (those available to the process) and memory.
std::string default_engine();

}  // namespace app_lib::dictation_default
