#include "app_lib/windows_capture_ocr.hpp"

#include <cmath>
#include <mutex>

#include "base/log.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::windows_capture_ocr {

namespace {

struct Line {
  std::string text;
  float x = 0, y = 0, width = 0, height = 0;
};

// The first `count` Unicode scalar values of valid UTF-8 text, and how many there were in all.
std::pair<std::string, std::size_t> first_chars(const std::string& text, std::size_t count) {
  std::size_t seen = 0, cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == count) cut = std::min(cut, i);
    ++seen;
  }
  return {text.substr(0, cut), seen};
}

std::uint32_t clamp_floor(double v) {
  if (!(v >= 1)) return 1;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(std::floor(v));
}

}  // namespace

std::expected<Engine, std::string> cached_engine() {
  static auto* lock = new std::mutex();
  static auto* slot = new std::shared_ptr<platform::ocr::TextEngine>();
  std::shared_ptr<platform::ocr::TextEngine> engine;
  {
    std::lock_guard guard(*lock);
    if (!*slot) {
      auto created = platform::ocr::TextEngine::create();
      if (!created) return std::unexpected("no text recognition language is installed: " + created.error());
      *slot = std::move(*created);
    }
    engine = *slot;
  }
  return Engine{engine->max_image_dimension(),
                [engine](const std::uint8_t* pixels, std::uint32_t w, std::uint32_t h) {
                  return engine->recognize(pixels, w, h);
                }};
}

CapturedImage shrink_by_area(const CapturedImage& image, std::uint32_t width, std::uint32_t height) {
  CapturedImage out{std::vector<std::uint8_t>(std::size_t{width} * height * 4), width, height};
  auto span_of = [](std::uint32_t i, std::uint32_t from, std::uint32_t to) {
    const auto begin = static_cast<std::uint32_t>(std::uint64_t{i} * from / to);
    auto end = std::max(static_cast<std::uint32_t>(std::uint64_t{i + 1} * from / to), begin + 1);
    return std::pair{begin, std::min(end, from)};
  };
  for (std::uint32_t r = 0; r < height; ++r) {
    auto [r0, r1] = span_of(r, image.height, height);
    for (std::uint32_t c = 0; c < width; ++c) {
      auto [c0, c1] = span_of(c, image.width, width);
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t y = r0; y < r1; ++y) {
        for (std::uint32_t x = c0; x < c1; ++x) {
          const std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
          for (int k = 0; k < 4; ++k) sum[k] += p[k];
        }
      }
      const std::uint64_t n = std::uint64_t{r1 - r0} * (c1 - c0);
      std::uint8_t* o = &out.pixels[(std::size_t{r} * width + c) * 4];
      for (int k = 0; k < 4; ++k) o[k] = static_cast<std::uint8_t>(n ? sum[k] / n : 0);
    }
  }
  return out;
}

nlohmann::json recognize_bitmap(const CapturedImage& image, std::uint32_t image_width, std::uint32_t image_height,
                                const OcrOptions& options, const EngineSource& engine_source) {
  nlohmann::json out{{"mode", options.mode},
                     {"coordinate_space", "capture_pixels"},
                     {"image_width", image_width},
                     {"image_height", image_height},
                     {"coverage", "recognized_text_only"}};
  auto fail = [&](const std::string& message) {
    base::log::warn(kLog, "windows_ocr_failed error={}", message);
    out["lines"] = nlohmann::json::array();
    out["status"] = "error";
    out["truncated"] = false;
    out["incomplete"] = true;
    return out;
  };
  auto engine = engine_source();
  if (!engine) return fail(engine.error());
  const std::uint32_t limit = engine->max_image_dimension;
  const std::uint32_t longer = std::max(image.width, image.height);
  CapturedImage shrunk;
  const CapturedImage* chosen = &image;
  if (limit != 0 && longer > limit) {
    const double factor = static_cast<double>(limit) / longer;
    shrunk = shrink_by_area(image, clamp_floor(image.width * factor), clamp_floor(image.height * factor));
    chosen = &shrunk;
  }
  if (chosen->pixels.size() < std::size_t{chosen->width} * chosen->height * 4) return fail("ocr buffer: the image is short");
  auto recognised = engine->recognize(chosen->pixels.data(), chosen->width, chosen->height);
  if (!recognised) return fail("start ocr: " + recognised.error());
  const float sx = static_cast<float>(image_width) / static_cast<float>(chosen->width == 0 ? 1 : chosen->width);
  const float sy = static_cast<float>(image_height) / static_cast<float>(chosen->height == 0 ? 1 : chosen->height);
  std::vector<Line> lines;
  for (auto& l : *recognised) {
    if (l.words.empty()) continue;
    float left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
    for (const auto& w : l.words) {
      if (!std::isfinite(w.x) || !std::isfinite(w.y) || !std::isfinite(w.width) || !std::isfinite(w.height)) continue;
      left = std::min(left, w.x);
      top = std::min(top, w.y);
      right = std::max(right, w.x + w.width);
      bottom = std::max(bottom, w.y + w.height);
    }
    if (!std::isfinite(left)) left = top = right = bottom = 0;
    lines.push_back(Line{base::text::decode_utf8_lossy(l.text), left * sx, top * sy, (right - left) * sx,
                         (bottom - top) * sy});
  }
  bool truncated = lines.size() > options.max_lines;
  std::uint64_t budget = options.max_lines * 100;
  nlohmann::json items = nlohmann::json::array();
  for (std::size_t i = 0; i < lines.size() && i < options.max_lines; ++i) {
    if (budget == 0) {
      truncated = true;
      break;
    }
    auto [kept, total] = first_chars(lines[i].text, static_cast<std::size_t>(std::min<std::uint64_t>(200, budget)));
    const std::size_t kept_count = std::min<std::size_t>(total, std::min<std::uint64_t>(200, budget));
    if (kept_count < total) truncated = true;
    budget -= kept_count;
    items.push_back(nlohmann::json{{"text", kept},
                                   {"x", lines[i].x},
                                   {"y", lines[i].y},
                                   {"width", lines[i].width},
                                   {"height", lines[i].height}});
  }
  out["lines"] = std::move(items);
  out["status"] = "ok";
  out["truncated"] = truncated;
  out["incomplete"] = truncated;
  return out;
}

std::expected<nlohmann::json, std::string> recognize(CapturePlan plan, std::vector<CapturedImage> images) {
  std::vector<std::string> labels;
  for (const auto& r : plan.regions) labels.push_back(r.name);
  auto encoded = screenshot_encoding::encode_captures(images, labels, plan.max_dimension, plan.quality);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  nlohmann::json result = std::visit(
      [&](const auto& builder) -> nlohmann::json {
        using B = std::decay_t<decltype(builder)>;
        if constexpr (std::is_same_v<B, windows_screenshot::ScreensBuilder>) {
          return windows_screenshot::describe_capture(builder, *encoded);
        } else {
          return windows_screenshot::describe_area_capture(builder, *encoded);
        }
      },
      plan.builder);
  if (!encoded->empty() && images.size() == 1 && plan.ocr) {
    result["ocr"] = recognize_bitmap(images.front(), encoded->front().width, encoded->front().height, *plan.ocr);
  }
  return result;
}

}  // namespace app_lib::windows_capture_ocr
