#include "app_lib/whisper_worker/whisper_stream.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "base/process/process.hpp"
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

namespace app_lib::whisper_stream {

void StreamReply::send(StreamAnswer answer) {
  {
    std::lock_guard lock(mutex_);
    if (sent_) return;
    sent_ = true;
    answer_ = std::move(answer);
  }
  changed_.notify_all();
}

std::optional<StreamAnswer> StreamReply::take(voice_clock::VoiceClock& clock, voice_clock::Instant until) {
  std::unique_lock lock(mutex_);
  clock.wait_until(lock, changed_, until, [&] { return answer_.has_value(); });
  if (!answer_) return std::nullopt;
  auto out = std::move(*answer_);
  answer_.reset();
  return out;
}

void register_stream(PendingStreams& pending, std::uint64_t stream, StreamReplySink sink) {
  std::lock_guard lock(pending.mutex);
  pending.sinks.insert_or_assign(stream, std::move(sink));
}

void forget_stream(PendingStreams& pending, std::uint64_t stream) {
  std::lock_guard lock(pending.mutex);
  pending.sinks.erase(stream);
}

void fail_stream(PendingStreams& pending, std::uint64_t stream, const std::string& error) {
  std::lock_guard lock(pending.mutex);
  auto it = pending.sinks.find(stream);
  if (it == pending.sinks.end()) return;
  it->second.reply->send(error);
  pending.sinks.erase(it);
}

void fail_all_streams(PendingStreams& pending) {
  std::lock_guard lock(pending.mutex);
  for (auto& [id, sink] : pending.sinks) sink.reply->send(std::string(kWorkerStopped));
  pending.sinks.clear();
}

LineRoute route_worker_line(PendingStreams& pending, std::string_view line) {
  auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return LineRoute::OneShot;
  auto stream = value.find("stream");
  if (stream == value.end()) return LineRoute::OneShot;
  std::uint64_t id = 0;
  if (stream->is_number_unsigned()) {
    id = stream->get<std::uint64_t>();
  } else if (stream->is_number_integer() && stream->get<std::int64_t>() >= 0) {
    id = static_cast<std::uint64_t>(stream->get<std::int64_t>());
  } else {
    return LineRoute::Stream;  // not a stream id: ignored
  }
  const auto* type = string_at(value, "type");
  if (type && *type == "partial") {
    std::shared_ptr<const std::function<void(const std::string&)>> on_partial;
    {
      std::lock_guard lock(pending.mutex);
      auto it = pending.sinks.find(id);
      if (it == pending.sinks.end()) return LineRoute::Stream;
      on_partial = it->second.on_partial;
    }
    const auto* text = string_at(value, "text");
    if (text && !text->empty() && on_partial && *on_partial) (*on_partial)(*text);
    return LineRoute::Stream;
  }
  std::lock_guard lock(pending.mutex);
  auto it = pending.sinks.find(id);
  if (it == pending.sinks.end()) return LineRoute::Stream;
  if (type && *type == "final") {
    it->second.reply->send(std::move(value));
  } else {
    const auto* error = string_at(value, "error");
    it->second.reply->send(error ? *error : std::string(kStreamFailed));
  }
  pending.sinks.erase(it);
  return LineRoute::Stream;
}

WorkerInput::~WorkerInput() {
  if (fd >= 0) ::close(fd);
}

std::expected<void, std::string> WorkerInput::write_line(std::string_view line) {
  std::lock_guard lock(mutex);
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::process::os_error_text(errno));
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> write_stream_line(WorkerInput& input, std::string_view line) {
  if (!input.write_line(line)) return std::unexpected(std::string(kStopsAcceptingAudio));
  return {};
}

}  // namespace app_lib::whisper_stream
