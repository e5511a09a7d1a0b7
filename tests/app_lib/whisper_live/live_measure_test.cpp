// What the live transcription measures of a segment: the speech span, the long-silence cut, the
// echo evidence and its media margin, the spoken-language memory; and the frame cutter's
// resampling, whose carry-over between chunks the session's framer and the lane rely on.
#include <gtest/gtest.h>

#include "app_lib/whisper_live/live_measure.hpp"
#include "app_lib/windows_echo_lane/frames.hpp"

namespace live_measure_test {

namespace wl = app_lib::whisper_live;
namespace lsa = app_lib::live_segment_audio;
using Instant = app_lib::voice_clock::Instant;
using namespace std::chrono_literals;

TEST(SpeechSpan, KeepsTheLoudPartWithItsMarginsOrNothing) {
  std::vector<float> quiet(48000, 0.001f);
  EXPECT_FALSE(wl::speech_span(quiet, 48000)) << "all below 0.005";
  auto loud_start = quiet;
  std::fill(loud_start.begin(), loud_start.begin() + 960, 0.5f);  // one 20 ms window at the start
  EXPECT_EQ(wl::speech_span(loud_start, 48000), (std::pair<std::size_t, std::size_t>{0, 960 + 14400}));
  std::vector<float> short_clip(2000, 0.001f);
  std::fill(short_clip.begin(), short_clip.begin() + 960, 0.5f);
  EXPECT_EQ(wl::speech_span(short_clip, 48000)->second, 2000u) << "the sample count when smaller";
  auto middle = quiet;
  std::fill(middle.begin() + 24000, middle.begin() + 24960, 0.5f);
  EXPECT_EQ(wl::speech_span(middle, 48000), (std::pair<std::size_t, std::size_t>{24000 - 14400, 24960 + 14400}));
}

lsa::SegmentFrame frame(lsa::SpeechMark speech, std::uint64_t offset) {
  lsa::SegmentFrame f;
  f.speech = speech;
  f.sample_offset = offset;
  return f;
}

TEST(LongSilenceCut, AFiveSecondPauseBeforeSpeechIsCut) {
  using M = lsa::SpeechMark;
  const std::uint64_t s = 4800;
  EXPECT_EQ(wl::long_silence_cut({frame(M::NoSpeech, s), frame(M::Speech, s + 240000)}, 48000), s + 225600);
  EXPECT_EQ(wl::long_silence_cut({frame(M::NoSpeech, s), frame(M::Speech, s + 239999)}, 48000), 0u);
  EXPECT_EQ(wl::long_silence_cut({frame(M::NoSpeech, s), frame(M::NotJudged, s + 100), frame(M::Speech, s + 240000)}, 48000), 0u)
      << "an unjudged frame ends the pause";
  EXPECT_EQ(wl::long_silence_cut({frame(M::NoSpeech, 0), frame(M::Speech, 10000)}, 1000), 9700u);
}

std::vector<lsa::SegmentFrame> evidence_frames(float mic, float reference) {
  std::vector<lsa::SegmentFrame> frames(20);
  for (auto& f : frames) {
    f.has_levels = true;
    f.rms = 0.1f;
    f.levels = {mic, reference};
  }
  return frames;
}

TEST(EchoEvidence, AMarginOfExactlyTenDecibelsIsNotMediaDominated) {
  // mic power 1e-2 (−20 dB); coupling 1e-2 × reference power 1e-1 = 1e-3 (−30 dB): margin 10 dB.
  const auto e = wl::measure_echo_evidence(evidence_frames(0.1f, std::sqrt(0.1f)), 0.01f, [] { return true; });
  EXPECT_EQ(e.kind, wl::EvidenceKind::WithMargin);
  EXPECT_NEAR(e.margin_db, 10.0f, 1e-3);
  EXPECT_TRUE(e.media_playing);
  EXPECT_FALSE(e.margin_db < wl::kMediaMarginDb - 1e-4f);
  EXPECT_EQ(wl::format_echo_evidence(e), "mic_db=-20.0 reference_db=-10.0 margin_db=10.0 media_playing=yes");

  bool asked = false;
  const auto silent = wl::measure_echo_evidence(evidence_frames(0.1f, 0.0f), 0.01f, [&] { return asked = true; });
  EXPECT_TRUE(silent.reference_silent);
  EXPECT_FALSE(silent.media_playing);
  EXPECT_FALSE(asked) << "no sound-elsewhere check for a silent reference";
  EXPECT_EQ(silent.kind, wl::EvidenceKind::Measured) << "reference power 0: no margin";
  const auto none = wl::measure_echo_evidence({}, 0.01f, [] { return true; });
  EXPECT_EQ(wl::format_echo_evidence(none), "mic_db= reference_db= margin_db= media_playing=no");
}

TEST(SpokenLanguageMemory, RemembersLongSpeechForLessThanThirtySeconds) {
  wl::SpokenLanguageMemory memory;
  const Instant t0 = Instant{} + 1h;
  app_lib::whisper_stream::WorkerTranscript result;
  result.text = "hallo";
  result.language = "de";
  wl::remember_language(memory, 1999, result, t0);
  EXPECT_FALSE(wl::recent_language(memory, t0));
  wl::remember_language(memory, 2000, result, t0);
  EXPECT_EQ(wl::recent_language(memory, t0 + 29s + 999ms), "de");
  EXPECT_FALSE(wl::recent_language(memory, t0 + 30s));
  result.text = "  ";
  result.language = "fr";
  wl::remember_language(memory, 5000, result, t0);
  EXPECT_EQ(wl::recent_language(memory, t0), "de") << "an empty text is not remembered";
}

TEST(MediaPhrases, OnlyTextsMadeOfSignOffsCount) {
  EXPECT_TRUE(wl::is_media_phrase("Thanks for watching!"));
  EXPECT_TRUE(wl::is_media_phrase("Thank you so much for watching. Please subscribe."));
  EXPECT_TRUE(wl::is_media_phrase("Danke fürs Zuschauen."));
  EXPECT_TRUE(wl::is_media_phrase("谢谢观看。"));
  EXPECT_FALSE(wl::is_media_phrase("Thanks for watching the game"));
  EXPECT_FALSE(wl::is_media_phrase("..."));
  EXPECT_FALSE(wl::is_media_phrase(""));
  EXPECT_EQ(wl::split_phrases("a.b c. D!e"), (std::vector<std::string>{"abc", "d", "e"})) << "a full stop inside a word stays";
}

TEST(FrameCutter, ResamplesWithItsPositionCarriedAcrossChunks) {
  app_lib::windows_echo_lane::FrameCutter whole, split;
  std::vector<float> ramp(441);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  whole.push(ramp, 44100);
  split.push(std::span(ramp).first(200), 44100);
  split.push(std::span(ramp).subspan(200), 44100);
  ASSERT_EQ(whole.buffered(), split.buffered());
  EXPECT_NEAR(static_cast<double>(whole.buffered()), 480.0, 2.0);
  app_lib::windows_echo_lane::FrameCutter same;
  same.push(ramp, 48000);
  EXPECT_EQ(same.buffered(), 441u) << "48 kHz enters unchanged";
  same.push(ramp, 16000);
  EXPECT_LT(same.buffered(), 1400u) << "a rate change empties the ring";
  EXPECT_GT(same.buffered(), 1300u);
}

}  // namespace live_measure_test
