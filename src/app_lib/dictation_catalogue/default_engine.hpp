#pragma once
// The default dictation engine ("whisper" on the device, or "system") and the hand-over of the
// dictation routing to live capture.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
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

namespace app_lib::dictation_engine_windows {

// The dictation routing the speech engines keep: the one-shot dictation started and not yet
// finished (with its engine word) and the remembered active route.
void set_pending_route(std::optional<std::string> engine);
std::optional<std::string> pending_route();
void set_active_route(std::optional<std::string> route);
std::optional<std::string> active_route();
void clear_active_route();
// Throws away a pending on-device one-shot recording (installed by the speech engines).
void set_discard_one_shot(std::function<void()> discard);

// Live capture takes over: forgets the active route, takes the pending one-shot route out and,
// when it was on the device, discards its recording.
std::expected<void, std::string> claim_dictation_route();

}  // namespace app_lib::dictation_engine_windows
