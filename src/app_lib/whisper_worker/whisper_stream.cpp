#include "app_lib/whisper_worker/whisper_stream.hpp"

#include <cmath>

#include "base/text/utf8.hpp"

namespace app_lib::whisper_stream {

namespace {

const std::string* string_at(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::optional<std::string> language_at(const nlohmann::json& object, const char* key) {
  const auto* s = string_at(object, key);
  if (!s || !valid_language_code(*s)) return std::nullopt;
  return *s;
}

// Trimmed of white space at both ends, cut to its first 500 scalar values. (nlohmann's reader
// only lets well-formed UTF-8 through.)
std::string trimmed_segment_text(const std::string& text) {
  const auto trimmed = base::text::trim_white_space(text);
  return std::string(base::text::first_chars(trimmed, kMaxSegmentChars));
}

}  // namespace

bool valid_language_code(const std::string& code) {
  if (code.empty() || code.size() > 16) return false;
  for (unsigned char c : code) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<WorkerTranscript, std::string> parse_worker_reply(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::unexpected(std::string("the dictation worker did not say why"));
  auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) {
    if (const auto* error = string_at(reply, "error")) return std::unexpected(*error);
    return std::unexpected(std::string("the dictation worker did not say why"));
  }
  WorkerTranscript out;
  if (const auto* text = string_at(reply, "text")) out.text = *text;
  out.language = language_at(reply, "language");
  if (auto d = reply.find("detection"); d != reply.end() && d->is_object()) {
    if (auto first = language_at(*d, "first")) {
      LanguageDetection detection{*first, std::nullopt};
      if (auto among = d->find("among"); among != d->end() && among->is_array()) {
        std::vector<std::string> codes;
        for (const auto& e : *among) {
          if (e.is_string() && valid_language_code(e.get_ref<const std::string&>())) codes.push_back(e.get<std::string>());
        }
        detection.among = std::move(codes);
      }
      out.detection = std::move(detection);
    }
  }
  if (const auto* dropped = string_at(reply, "dropped")) {
    if (*dropped == "loop" || *dropped == "runaway" || *dropped == "non_speech" || *dropped == "silence_phrase") {
      out.dropped = *dropped;
    }
  }
  if (auto segments = reply.find("speech_segments"); segments != reply.end() && segments->is_array()) {
    std::size_t examined = 0;
    for (const auto& e : *segments) {
      if (examined++ >= kMaxSpeechSegments) break;
      if (!e.is_object()) continue;
      const auto* text = string_at(e, "text");
      auto start = e.find("start_ms");
      auto end = e.find("end_ms");
      if (!text || start == e.end() || end == e.end() || !start->is_number() || !end->is_number()) continue;
      const double s = start->get<double>(), f = end->get<double>();
      if (!std::isfinite(s) || !std::isfinite(f) || s < 0.0 || s > f) continue;
      auto trimmed = trimmed_segment_text(*text);
      if (trimmed.empty()) continue;
      out.speech_segments.push_back({std::move(trimmed), s, f});
    }
  }
  return out;
}

}  // namespace app_lib::whisper_stream
