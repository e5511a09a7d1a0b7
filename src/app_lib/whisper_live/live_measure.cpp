#include "app_lib/whisper_live/live_measure.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace app_lib::whisper_live {

namespace {

float threshold_of(std::vector<float> values) {
  std::sort(values.begin(), values.end());
  return std::max(4.0f * values[values.size() / 10], 0.005f);
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// Normalised as the table is: letters and digits only, each by its full lower-case mapping.
constexpr std::array<std::string_view, 36> kMediaPhrases = {
    "thanksforwatching", "thankyouforwatching", "thankyousomuchforwatching", "thanksforhavingme",
    "thankyouforhavingme", "thankyousomuchforhavingme", "thanksforjoiningus", "thankyouforjoiningus",
    "thankyousomuchforjoiningus", "illseeyouinthenextvideo", "seeyouinthenextvideo", "gettheapp",
    "pleasesubscribe", "subscribetomychannel", "pleasesubscribetomychannel", "subscribetothechannel",
    "likeandsubscribe", "pleaselikeandsubscribe", "dontforgettosubscribe", "dontforgettolikeandsubscribe",
    "dankefürszuschauen", "vielendankfürszuschauen", "vielendankfürdaszuschauen", "abonniertdenkanal",
    "untertitelderamaraorgcommunity", "谢谢观看", "謝謝觀看", "感谢观看", "感謝觀看", "请订阅", "請訂閱",
    "请订阅我的频道", "請訂閱我的頻道", "请不吝点赞订阅转发打赏支持明镜与点点栏目",
    "請不吝點贊訂閱轉發打賞支持明鏡與點點欄目", "字幕由amaraorg社区提供"};

bool ends_phrase(UChar32 c) {
  switch (c) {
    case '!': case ',': case ';': case '?': case 0x2026: case 0xFF01: case 0xFF0C: case 0xFF1B: case 0xFF1F:
    case 0x3001: case 0x3002:
      return true;
    default:
      return false;
  }
}

std::string normalise(const icu::UnicodeString& phrase) {
  icu::UnicodeString kept;
  for (int32_t i = 0; i < phrase.length(); i = phrase.moveIndex32(i, 1)) {
    const UChar32 c = phrase.char32At(i);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) {
      kept.append(c);
    }
  }
  kept.toLower(icu::Locale::getRoot());
  std::string out;
  kept.toUTF8String(out);
  return out;
}

}  // namespace

std::uint64_t long_silence_cut(const std::vector<live_segment_audio::SegmentFrame>& frames, std::uint32_t sample_rate) {
  using live_segment_audio::SpeechMark;
  std::optional<std::uint64_t> run;
  std::optional<std::uint64_t> cut;
  for (const auto& frame : frames) {
    switch (frame.speech) {
      case SpeechMark::NoSpeech:
        if (!run) run = frame.sample_offset;
        break;
      case SpeechMark::Speech:
        if (run && frame.sample_offset - *run >= 5ull * sample_rate) cut = frame.sample_offset;
        run.reset();
        break;
      case SpeechMark::NotJudged:
        run.reset();
        break;
    }
  }
  const std::uint64_t pre = static_cast<std::uint64_t>(sample_rate) * 300 / 1000;
  if (!cut || *cut < pre) return 0;
  return *cut - pre;
}

EchoEvidence measure_echo_evidence(const std::vector<live_segment_audio::SegmentFrame>& frames,
                                   std::optional<float> echo_coupling, const std::function<bool()>& playing_elsewhere) {
  EchoEvidence evidence;
  if (frames.empty()) return evidence;
  std::vector<float> rms;
  rms.reserve(frames.size());
  for (const auto& f : frames) rms.push_back(f.rms);
  const float threshold = threshold_of(rms);
  double mic = 0.0, reference = 0.0;
  std::size_t chosen = 0;
  for (const auto& f : frames) {
    if (f.rms < threshold) continue;
    mic += static_cast<double>(f.levels.first) * f.levels.first;
    reference += static_cast<double>(f.levels.second) * f.levels.second;
    ++chosen;
  }
  if (chosen == 0) {
    for (const auto& f : frames) {
      mic += static_cast<double>(f.levels.first) * f.levels.first;
      reference += static_cast<double>(f.levels.second) * f.levels.second;
    }
    chosen = frames.size();
  }
  mic /= static_cast<double>(chosen);
  reference /= static_cast<double>(chosen);
  evidence.mic_db = static_cast<float>(10.0 * std::log10(std::max(mic, 1e-10)));
  evidence.reference_db = static_cast<float>(10.0 * std::log10(std::max(reference, 1e-10)));
  if (echo_coupling && reference > 0.0) {
    evidence.margin_db = static_cast<float>(evidence.mic_db - 10.0 * std::log10(std::max(*echo_coupling * reference, 1e-10)));
    evidence.kind = EvidenceKind::WithMargin;
  } else {
    evidence.kind = EvidenceKind::Measured;
  }
  evidence.reference_silent = reference < 0.000009;
  evidence.media_playing = !evidence.reference_silent && playing_elsewhere && playing_elsewhere();
  return evidence;
}

std::string format_echo_evidence(const EchoEvidence& e) {
  const bool none = e.kind == EvidenceKind::None;
  std::string text = fmt::format("mic_db={} reference_db={} margin_db={} media_playing={}",
                                 none ? std::string() : fmt::format("{:.1f}", e.mic_db),
                                 none ? std::string() : fmt::format("{:.1f}", e.reference_db),
                                 e.kind == EvidenceKind::WithMargin ? fmt::format("{:.1f}", e.margin_db) : std::string(),
                                 e.media_playing ? "yes" : "no");
  if (e.reference_blind) text += " reference_blind=yes";
  return text;
}

void remember_language(SpokenLanguageMemory& memory, std::uint64_t speech_ms, const whisper_stream::WorkerTranscript& result,
                       voice_clock::Instant now) {
  if (speech_ms < 2000 || is_blank(result.text) || !result.language) return;
  std::lock_guard lock(memory.mutex);
  memory.stored = std::pair{*result.language, now};
}

std::optional<std::string> recent_language(SpokenLanguageMemory& memory, voice_clock::Instant now) {
  std::lock_guard lock(memory.mutex);
  if (!memory.stored) return std::nullopt;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - memory.stored->second) >= std::chrono::seconds(30)) {
    return std::nullopt;
  }
  return memory.stored->first;
}

std::vector<std::string> split_phrases(std::string_view text) {
  const auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::vector<std::string> phrases;
  icu::UnicodeString current;
  auto end_phrase = [&] {
    auto normalised = normalise(current);
    if (!normalised.empty()) phrases.push_back(std::move(normalised));
    current.remove();
  };
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
    const UChar32 c = u.char32At(i);
    if (ends_phrase(c)) {
      end_phrase();
      continue;
    }
    if (c == '.') {
      const int32_t next = u.moveIndex32(i, 1);
      if (next >= u.length() || u_isUWhiteSpace(u.char32At(next))) {
        end_phrase();
        continue;
      }
    }
    current.append(c);
  }
  end_phrase();
  return phrases;
}

bool is_media_phrase(std::string_view text) {
  const auto phrases = split_phrases(text);
  if (phrases.empty()) return false;
  return std::all_of(phrases.begin(), phrases.end(), [](const std::string& p) {
    return std::find(kMediaPhrases.begin(), kMediaPhrases.end(), p) != kMediaPhrases.end();
  });
}

bool SoundElsewhereCache::playing(voice_clock::Instant now) {
  {
    std::lock_guard lock(mutex_);
    if (cached_ && std::chrono::duration_cast<std::chrono::seconds>(now - cached_->first) < std::chrono::seconds(2)) {
      return cached_->second;
    }
  }
  const bool answer = check_ ? check_() : false;
  std::lock_guard lock(mutex_);
  cached_ = std::pair{now, answer};
  return answer;
}

}  // namespace app_lib::whisper_live
