// The dictation worker's transcript replies.
#include "app_lib/whisper_worker/whisper_stream.hpp"

#include <gtest/gtest.h>

namespace {

namespace ws = app_lib::whisper_stream;
using nlohmann::json;

TEST(ParseWorkerReply, FailuresCarryTheWorkersTextOrTheFallback) {
  struct Case {
    const char* reply;
    const char* error;
  } cases[] = {
      {R"({"ok":false,"error":"model missing"})", "model missing"},
      {R"({"ok":false,"error":""})", ""},
      {R"({"ok":"true"})", "the dictation worker did not say why"},
      {R"({"ok":false,"error":7})", "the dictation worker did not say why"},
      {R"({"text":"hi"})", "the dictation worker did not say why"},
      {R"([1,2])", "the dictation worker did not say why"},
  };
  for (const auto& c : cases) {
    auto parsed = ws::parse_worker_reply(json::parse(c.reply));
    ASSERT_FALSE(parsed) << c.reply;
    EXPECT_EQ(parsed.error(), c.error) << c.reply;
  }
}

TEST(ParseWorkerReply, OnlyOkGivesAnEmptyTranscript) {
  auto t = ws::parse_worker_reply(json::parse(R"({"ok":true})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text, "");
  EXPECT_TRUE(t->speech_segments.empty());
  EXPECT_FALSE(t->language || t->detection || t->dropped);
}

TEST(ParseWorkerReply, LanguagesDetectionAndDroppedReasonsAreChecked) {
  auto t = ws::parse_worker_reply(json::parse(
      R"({"ok":true,"text":"hallo","language":"de-AT","detection":{"first":"de","among":["de","en_US",3,"fr"]},"dropped":"loop"})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->language, "de-AT");
  ASSERT_TRUE(t->detection);
  EXPECT_EQ(t->detection->among, (std::vector<std::string>{"de", "fr"}));
  EXPECT_EQ(t->dropped, "loop");
  for (const char* bad : {R"("en_US")", R"("")", R"("abcdefghijklmnopq")"}) {
    auto r = ws::parse_worker_reply(json::parse(std::string(R"({"ok":true,"language":)") + bad + "}"));
    EXPECT_FALSE(r->language) << bad;
  }
  auto no_first = ws::parse_worker_reply(json::parse(R"({"ok":true,"detection":{"first":"","among":["de"]},"dropped":"Loop"})"));
  EXPECT_FALSE(no_first->detection);
  EXPECT_FALSE(no_first->dropped);
  auto no_among = ws::parse_worker_reply(json::parse(R"({"ok":true,"detection":{"first":"en","among":"de"}})"));
  ASSERT_TRUE(no_among->detection);
  EXPECT_FALSE(no_among->detection->among);
}

TEST(ParseWorkerReply, SegmentsAreCheckedTrimmedCutAndCappedAt512) {
  json segments = json::array();
  segments.push_back({{"text", "  fine  "}, {"start_ms", 0}, {"end_ms", 10}});
  segments.push_back({{"text", "backwards"}, {"start_ms", 20}, {"end_ms", 10}});
  segments.push_back({{"text", "negative"}, {"start_ms", -1}, {"end_ms", 10}});
  segments.push_back({{"text", " \t "}, {"start_ms", 1}, {"end_ms", 2}});
  segments.push_back({{"text", "point"}, {"start_ms", 5}, {"end_ms", 5}});
  segments.push_back({{"text", std::string(600, 'x')}, {"start_ms", 1}, {"end_ms", 2}});
  segments.push_back({{"text", "no times"}});
  auto t = ws::parse_worker_reply({{"ok", true}, {"speech_segments", segments}});
  ASSERT_TRUE(t);
  ASSERT_EQ(t->speech_segments.size(), 3u);
  EXPECT_EQ(t->speech_segments[0], (ws::SpeechSegment{"fine", 0, 10}));
  EXPECT_EQ(t->speech_segments[1].text, "point");
  EXPECT_EQ(t->speech_segments[2].text.size(), 500u);
  json many = json::array();
  for (int i = 0; i < 600; ++i) many.push_back({{"text", "w"}, {"start_ms", i}, {"end_ms", i + 1}});
  EXPECT_EQ(ws::parse_worker_reply({{"ok", true}, {"speech_segments", many}})->speech_segments.size(), 512u);
}

}  // namespace
