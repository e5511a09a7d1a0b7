#include "app_lib/local_vad_worker/worker_replies.hpp"

#include <cmath>
#include <optional>

namespace app_lib::local_vad_worker {

namespace {

bool is_true(const nlohmann::json& reply, const char* key) {
  auto it = reply.find(key);
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

// A non-negative integer (not a float, not a text).
std::optional<std::uint64_t> unsigned_of(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

bool unsigned_equals(const nlohmann::json& reply, const char* key, std::uint64_t expected) {
  auto it = reply.find(key);
  return it != reply.end() && unsigned_of(*it) == expected;
}

bool same_frame(const VadFrame& frame, const nlohmann::json& reply, std::uint64_t segment_id) {
  auto capture = reply.find("capture_id");
  return capture != reply.end() && capture->is_string() && capture->get_ref<const std::string&>() == frame.capture_id &&
         unsigned_equals(reply, "segment_id", segment_id) && unsigned_equals(reply, "audio_seq", frame.audio_seq);
}

// null, or a finite number in 0..=1.
bool probability(const nlohmann::json& value) {
  if (value.is_null()) return true;
  if (!value.is_number()) return false;
  const double p = value.get<double>();
  return std::isfinite(p) && p >= 0.0 && p <= 1.0;
}

nlohmann::json frame_fields(const VadFrame& frame) {
  return nlohmann::json{{"capture_id", frame.capture_id},
                        {"segment_id", frame.segment_id},
                        {"audio_seq", frame.audio_seq},
                        {"echo_cancelled", frame.echo_cancelled},
                        {"recognition_echo_cancelled", frame.recognition_echo_cancelled}};
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_vad_reply(const VadFrame& frame, const nlohmann::json& reply,
                                                           std::chrono::steady_clock::duration age) {
  if (!reply.is_object()) return std::unexpected(std::string("Local speech detection failed."));
  if (!is_true(reply, "ok")) {
    if (auto error = reply.find("error"); error != reply.end() && error->is_string()) return std::unexpected(error->get<std::string>());
    return std::unexpected(std::string("Local speech detection failed."));
  }
  if (!same_frame(frame, reply, frame.segment_id)) {
    return std::unexpected(std::string("Local speech detector returned an unrelated audio frame."));
  }
  auto speech = reply.find("speech_probability");
  if (speech == reply.end()) return std::unexpected(std::string("Local speech detector omitted speech probability."));
  if (!probability(*speech)) return std::unexpected(std::string("Local speech detector returned invalid speech probability."));
  auto duration = reply.find("audio_duration_ms");
  const bool duration_ok = [&] {
    if (duration == reply.end() || !duration->is_number()) return false;
    const double ms = duration->get<double>();
    if (!std::isfinite(ms)) return false;
    return speech->is_null() ? ms == 0.0 : ms > 0.0 && ms <= 1024.0;
  }();
  if (!duration_ok) return std::unexpected(std::string("Local speech detector returned invalid audio duration."));

  auto payload = frame_fields(frame);
  payload["speech_probability"] = *speech;
  payload["audio_duration_ms"] = duration->get<double>();
  auto turn_seq = reply.find("turn_audio_seq");
  auto turn_probability = reply.find("turn_probability");
  const auto turn = turn_seq == reply.end() ? std::nullopt : unsigned_of(*turn_seq);
  if (turn && *turn >= 1 && *turn <= frame.audio_seq && turn_probability != reply.end() &&
      probability(*turn_probability) && age <= kTurnFreshness) {
    payload["turn_audio_seq"] = *turn_seq;
    payload["turn_probability"] = *turn_probability;
  }
  return payload;
}

nlohmann::json vad_failure_payload(const VadFrame& frame, const std::string& error) {
  auto payload = frame_fields(frame);
  payload["speech_probability"] = nullptr;
  payload["error"] = error;
  return payload;
}

std::expected<bool, std::string> parse_wake_reply(const VadFrame& frame, const nlohmann::json& reply) {
  if (!reply.is_object() || !is_true(reply, "ok")) return std::unexpected(std::string("Local wake word detection failed."));
  if (!same_frame(frame, reply, 1)) return std::unexpected(std::string("Wake detector returned an unrelated audio frame."));
  auto detected = reply.find("wake_detected");
  if (detected == reply.end() || !detected->is_boolean()) {
    return std::unexpected(std::string("Wake detector returned an invalid detection."));
  }
  return detected->get<bool>();
}

}  // namespace app_lib::local_vad_worker
