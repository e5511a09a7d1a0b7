// Text recognition of captures: the request's options, the line budget, the engine's image limit
// and a failing engine; and the real engine on rendered text.
#include <gtest/gtest.h>

#include "app_lib/windows_capture_ocr.hpp"
#include "app_lib/windows_screenshot.hpp"

namespace {

using namespace app_lib;
using nlohmann::json;
using platform::ocr::RecognizedTextLine;
using platform::ocr::WordBox;

TEST(OcrOptionsReading, ModesAndLineCounts) {
  struct Case {
    json request;
    std::optional<std::uint64_t> max_lines;  // none: no recognition
    std::string error;
  };
  const std::string lines_error(windows_screenshot::kOcrMaxLines);
  for (const auto& c : std::vector<Case>{
           {json::object(), std::nullopt, ""},
           {json{{"ocr", nullptr}}, std::nullopt, ""},
           {json{{"ocr", "fast"}}, 80, ""},
           {json{{"ocr", "accurate"}, {"ocr_max_lines", 1}}, 1, ""},
           {json{{"ocr", "fast"}, {"ocr_max_lines", 400}}, 400, ""},
           {json{{"ocr", "Fast"}}, std::nullopt, "ocr must be fast or accurate"},
           {json{{"ocr", 1}}, std::nullopt, "ocr must be fast or accurate"},
           {json{{"ocr_max_lines", 50}}, std::nullopt, lines_error},
           {json{{"ocr", "fast"}, {"ocr_max_lines", 0}}, std::nullopt, lines_error},
           {json{{"ocr", "fast"}, {"ocr_max_lines", 401}}, std::nullopt, lines_error},
           {json{{"ocr", "fast"}, {"ocr_max_lines", 80.0}}, std::nullopt, lines_error},
           {json{{"ocr", "fast"}, {"ocr_max_lines", nullptr}}, std::nullopt, lines_error},
       }) {
    auto read = windows_screenshot::read_ocr_options(c.request);
    if (!c.error.empty()) {
      ASSERT_FALSE(read) << c.request.dump();
      EXPECT_EQ(read.error(), c.error) << c.request.dump();
      continue;
    }
    ASSERT_TRUE(read) << c.request.dump();
    EXPECT_EQ(read->has_value(), c.max_lines.has_value()) << c.request.dump();
    if (*read) EXPECT_EQ((*read)->max_lines, *c.max_lines);
  }
}

windows_capture_ocr::EngineSource engine_with(std::vector<RecognizedTextLine> lines, std::uint32_t limit = 0,
                                              std::pair<std::uint32_t, std::uint32_t>* seen = nullptr) {
  return [lines, limit, seen]() -> std::expected<windows_capture_ocr::Engine, std::string> {
    return windows_capture_ocr::Engine{
        limit, [lines, seen](const std::uint8_t*, std::uint32_t w, std::uint32_t h) {
          if (seen != nullptr) *seen = {w, h};
          return std::expected<std::vector<RecognizedTextLine>, std::string>(lines);
        }};
  };
}

RecognizedTextLine line(std::string text) {
  return RecognizedTextLine{text, {WordBox{text, 10, 20, 30, 40}}};
}

TEST(OcrLines, BudgetsOfLinesAndCharacters) {
  screenshot_encoding::CapturedImage image{std::vector<std::uint8_t>(16 * 16 * 4), 16, 16};
  struct Case {
    std::vector<RecognizedTextLine> lines;
    std::uint64_t max_lines;
    std::vector<std::size_t> kept;
    bool truncated;
  };
  std::vector<RecognizedTextLine> many(120, line("word"));
  std::vector<RecognizedTextLine> long_lines(100, line(std::string(150, 'a')));
  for (const auto& c : std::vector<Case>{
           {{line(std::string(150, 'x'))}, 1, {100}, true},
           {{line(std::string(150, 'x')), line(std::string(150, 'y'))}, 2, {150, 50}, true},
           {{line([] { std::string e; for (int i = 0; i < 250; ++i) e += "\u00e9"; return e; }())}, 80, {200}, true},
           {{line("ok")}, 80, {2}, false},
           {many, 80, std::vector<std::size_t>(80, 4), true},
           // 80 lines × 100 characters: the budget runs out after 53 lines of 150 and a part.
           {long_lines, 80, [] {
              std::vector<std::size_t> k(53, 150);
              k.push_back(50);
              return k;
            }(), true},
       }) {
    auto ocr = windows_capture_ocr::recognize_bitmap(image, 16, 16, {"fast", c.max_lines}, engine_with(c.lines));
    ASSERT_EQ(ocr["status"], "ok");
    ASSERT_EQ(ocr["lines"].size(), c.kept.size());
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
      auto text = ocr["lines"][i]["text"].get<std::string>();
      std::size_t chars = 0;
      for (unsigned char ch : text) chars += (ch & 0xC0) != 0x80;
      EXPECT_EQ(chars, c.kept[i]) << i;
    }
    EXPECT_EQ(ocr["truncated"], c.truncated);
    EXPECT_EQ(ocr["incomplete"], c.truncated);
  }
}

TEST(OcrLines, EngineLimitShrinksTheImageAndBoxesFollowTheReturnedImage) {
  screenshot_encoding::CapturedImage image{std::vector<std::uint8_t>(3000 * 2000 * 4, 7), 3000, 2000};
  std::pair<std::uint32_t, std::uint32_t> seen;
  auto ocr = windows_capture_ocr::recognize_bitmap(image, 1600, 1067, {"accurate", 80},
                                                   engine_with({line("Hello")}, 2600, &seen));
  EXPECT_EQ(seen, (std::pair<std::uint32_t, std::uint32_t>{2600, 1733}));
  EXPECT_EQ(ocr["mode"], "accurate");
  EXPECT_EQ(ocr["coordinate_space"], "capture_pixels");
  EXPECT_EQ(ocr["image_width"], 1600);
  EXPECT_FLOAT_EQ(ocr["lines"][0]["x"].get<float>(), 10.0f * (1600.0f / 2600.0f));
  EXPECT_FLOAT_EQ(ocr["lines"][0]["height"].get<float>(), 40.0f * (1067.0f / 1733.0f));
}

TEST(OcrLines, AFailingEngineIsReportedInsideTheResult) {
  screenshot_encoding::CapturedImage image{std::vector<std::uint8_t>(4 * 4 * 4), 4, 4};
  auto ocr = windows_capture_ocr::recognize_bitmap(image, 4, 4, {"fast", 80}, []() -> std::expected<windows_capture_ocr::Engine, std::string> {
    return std::unexpected(std::string("no text recognition language is installed: none"));
  });
  EXPECT_EQ(ocr["status"], "error");
  EXPECT_EQ(ocr["lines"], json::array());
  EXPECT_EQ(ocr["truncated"], false);
  EXPECT_EQ(ocr["incomplete"], true);
}

TEST(OcrLines, AreaAveragingRoundsDown) {
  screenshot_encoding::CapturedImage image{{0, 0, 0, 0, 1, 1, 1, 1, 255, 255, 255, 255}, 3, 1};
  auto small = windows_capture_ocr::shrink_by_area(image, 1, 1);
  EXPECT_EQ(small.pixels, (std::vector<std::uint8_t>{85, 85, 85, 85}));
}

}  // namespace
