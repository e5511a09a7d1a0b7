#pragma once
// The step that finishes every screenshot job once its pixels are grabbed (encode, describe, add
// the recognised text when asked), and the text recognition of one capture: each line with its
// box in the pixels of the returned JPEG image. Recognition never fails a screenshot: its failure
// is logged and reported inside the result.
//
// Threads: runs on the capture worker's blocking thread. The engine cache's lock is held only
// while the engine is looked up or created.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/windows_screenshot.hpp"
#include "platform/ocr/text_recognition.hpp"

namespace app_lib::windows_capture_ocr {

using windows_screenshot::CapturedImage;
using windows_screenshot::CapturePlan;
using windows_screenshot::OcrOptions;

inline constexpr std::string_view kLog = "app_lib::windows_capture_ocr";

// The engine behind recognition: the process-wide cached one by default; tests put their own.
struct Engine {
  std::uint32_t max_image_dimension = 0;
  std::function<std::expected<std::vector<platform::ocr::RecognizedTextLine>, std::string>(
      const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height)>
      recognize;
};
using EngineSource = std::function<std::expected<Engine, std::string>()>;
// The cached engine (created on first success; a failed creation is retried by the next call).
std::expected<Engine, std::string> cached_engine();

std::expected<nlohmann::json, std::string> recognize(CapturePlan plan, std::vector<CapturedImage> images);

nlohmann::json recognize_bitmap(const CapturedImage& image, std::uint32_t image_width, std::uint32_t image_height,
                                const OcrOptions& options, const EngineSource& engine = cached_engine);

// Area averaging of a capture to a smaller size (each output byte the rounded-down mean of the
// source pixels it covers).
CapturedImage shrink_by_area(const CapturedImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace app_lib::windows_capture_ocr
