// JPEG encoding: the fitting rule, the encoder's output sizes and its refusals.
#include <gtest/gtest.h>

#include "app_lib/screenshot_encoding.hpp"
#include "base/text/base64.hpp"
#include "platform/media/jpeg.hpp"
#include "platform/media/scale.hpp"

namespace {

using namespace app_lib::screenshot_encoding;
using Size = std::pair<std::uint32_t, std::uint32_t>;

CapturedImage gradient(std::uint32_t w, std::uint32_t h) {
  CapturedImage image{std::vector<std::uint8_t>(std::size_t{w} * h * 4), w, h};
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = static_cast<std::uint8_t>(i / 4 % w);
    image.pixels[i + 1] = static_cast<std::uint8_t>(i / 4 / w);
    image.pixels[i + 2] = 200;
  }
  return image;
}

Size decoded_size(const std::string& base64) {
  auto bytes = base::text::base64_decode(base64);
  EXPECT_TRUE(bytes);
  auto size = platform::media::jpeg_size(*bytes);
  EXPECT_TRUE(size) << size.error();
  return *size;
}

TEST(CaptureFitting, LongestSideRule) {
  struct Case {
    std::uint32_t w, h, max;
    Size expected;
  };
  for (const auto& c : std::vector<Case>{{3840, 2160, 1600, {1600, 900}},
                                         {3840, 2160, 160, {160, 90}},
                                         {1600, 1200, 1600, {1600, 1200}},
                                         {9000, 7000, 0, {9000, 7000}},
                                         {5000, 2, 160, {160, 1}},
                                         {0, 0, 0, {1, 1}},
                                         {3000, 2000, 1600, {1600, 1067}}}) {
    EXPECT_EQ(fit_to_dimension(c.w, c.h, c.max), c.expected) << c.w << "x" << c.h << " at " << c.max;
  }
  EXPECT_EQ(round_to_u32(2.5), 3u);
  EXPECT_EQ(round_to_u32(std::nan("")), 0u);
  EXPECT_EQ(round_to_u32(1e20), 4294967295u);
}

TEST(CaptureEncoding, FullImageAndPreviewHaveTheirSizes) {
  std::vector<CapturedImage> captures{gradient(400, 300), gradient(20, 10)};
  std::vector<std::string> labels{"one", "two"};
  auto encoded = encode_captures(captures, labels, 200, 0.8f);
  ASSERT_TRUE(encoded) << encoded.error();
  ASSERT_EQ(encoded->size(), 2u);
  EXPECT_EQ((Size{(*encoded)[0].width, (*encoded)[0].height}), (Size{200, 150}));
  EXPECT_EQ(decoded_size((*encoded)[0].jpeg), (Size{200, 150}));
  EXPECT_EQ(decoded_size((*encoded)[0].preview), (Size{160, 120}));
  EXPECT_EQ(decoded_size((*encoded)[1].jpeg), (Size{20, 10}));
  auto bytes = base::text::base64_decode((*encoded)[0].jpeg);
  EXPECT_EQ((*bytes)[0], 0xFF);
  EXPECT_EQ((*bytes)[1], 0xD8);
}

TEST(CaptureEncoding, RefusalsNameTheCapture) {
  CapturedImage wide{{}, 1'073'741'824, 1};
  auto too_wide = encode_capture(wide, 0, 0.8f);
  ASSERT_FALSE(too_wide);
  EXPECT_EQ(too_wide.error(), "a 1073741824px-wide capture is too wide to encode");
  std::vector<CapturedImage> captures{gradient(4, 4), CapturedImage{std::vector<std::uint8_t>(8), 4, 4}, gradient(4, 4)};
  std::vector<std::string> labels{"a", "b", "c"};
  auto failed = encode_captures(captures, labels, 0, 0.8f);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("could not encode the capture of b: the pixels could not be wrapped for encoding: "))
      << failed.error();
}

TEST(PixelScaling, AreaAverageKeepsFlatColoursAndAveragesEdges) {
  std::vector<std::uint8_t> flat(6 * 4 * 4, 100);
  auto half = platform::media::scale_pixels(flat.data(), 6, 4, 24, 4, 3);
  for (auto b : half) EXPECT_EQ(b, 100);
  // Two columns, black and white, into one: the mean.
  std::vector<std::uint8_t> pair = {0, 0, 0, 0, 255, 255, 255, 255};
  auto one = platform::media::scale_pixels(pair.data(), 2, 1, 8, 1, 1);
  EXPECT_NEAR(one[0], 128, 1);
  auto up = platform::media::scale_pixels(pair.data(), 2, 1, 8, 4, 1);
  EXPECT_EQ(up[0], 0);
  EXPECT_EQ(up[12], 255);
}

TEST(Base64, RoundTripAndStrictDecoding) {
  for (std::string_view text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto decoded = base::text::base64_decode(base::text::base64_encode(text));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), text);
  }
  EXPECT_EQ(base::text::base64_encode(std::string_view("foob")), "Zm9vYg==");
  for (std::string_view bad : {"Zg=", "Zh==", "Z===", "Zm9v\n", "Zm=v", "Zm9-"}) {
    EXPECT_FALSE(base::text::base64_decode(bad)) << bad;
  }
}

}  // namespace
