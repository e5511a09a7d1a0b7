#pragma once
// Text recognition of screen images with Tesseract (the installed "eng" language data): the
// recognised lines in reading order, each with its words and their boxes in image pixels.
//
// Threads: one engine may be shared; recognitions on it take turns (the engine keeps its working
// state between calls).
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::ocr {

struct WordBox {
  std::string text;
  float x = 0, y = 0, width = 0, height = 0;
};

struct RecognizedTextLine {
  std::string text;  // the words joined by single spaces
  std::vector<WordBox> words;
};

class TextEngine {
 public:
  // A new engine for the installed languages; the error names what is missing.
  static std::expected<std::shared_ptr<TextEngine>, std::string> create();
  ~TextEngine();

  // The largest image side the engine accepts.
  std::uint32_t max_image_dimension() const { return 32767; }

  // Recognises the text of `height` rows of `width` pixels (4 bytes a pixel: blue, green, red,
  // unused; no row padding). Error: the engine's text.
  std::expected<std::vector<RecognizedTextLine>, std::string> recognize(const std::uint8_t* pixels, std::uint32_t width,
                                                                       std::uint32_t height);

  struct Api;

 private:
  explicit TextEngine(std::unique_ptr<Api> api);
  std::mutex mutex_;
  std::unique_ptr<Api> api_;
};

}  // namespace platform::ocr
