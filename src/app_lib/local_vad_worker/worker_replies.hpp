#pragma once
// What the detectors make of a worker's reply to one frame: the voice-activity reply becomes the
// "voice-activity" payload, the wake reply whether the wake word was heard. A reply for another
// frame, or one missing what the detector reads, is a failure text; the detector then stops and
// drops its worker (which ends the child). Pure functions of the frame and the reply.
#include <chrono>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/local_vad_worker/vad_worker.hpp"

namespace app_lib::local_vad_worker {

// End-of-turn judgements older than this are not passed on.
inline constexpr std::chrono::milliseconds kTurnFreshness{250};

// The payload of a judged frame (keys ascending), or the failure text. `age`: since the frame was
// queued.
std::expected<nlohmann::json, std::string> parse_vad_reply(const VadFrame& frame, const nlohmann::json& reply,
                                                           std::chrono::steady_clock::duration age);
// The failure payload: the frame's ids and flags, "speech_probability" null and the text.
nlohmann::json vad_failure_payload(const VadFrame& frame, const std::string& error);

// Whether the wake word was heard, or the failure text.
std::expected<bool, std::string> parse_wake_reply(const VadFrame& frame, const nlohmann::json& reply);

}  // namespace app_lib::local_vad_worker
