#include "platform/ocr/text_recognition.hpp"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <dlfcn.h>

#include <cstdlib>

namespace platform::ocr {

namespace {

// Tesseract parallelises with OpenMP, whose team spins on every core between the parallel parts:
// on a busy machine that costs many times the recognition itself. The engine runs on one thread,
// the calling one. Its parallel regions name their own team size, which overrides
// omp_set_num_threads, and the OMP_THREAD_LIMIT of the environment is read only once, when the
// runtime is loaded with the library (before main); what holds is the calling thread's limit of
// active parallel levels: at 0 every region it meets runs on it alone. It is set on each thread
// before that thread's first call into the engine (the runtime is reached through the loaded
// library, when there is one).
void run_on_this_thread_only() {
  using SetLevels = void (*)(int);
  static const auto set_levels = reinterpret_cast<SetLevels>(::dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
  thread_local bool done = false;
  if (done || set_levels == nullptr) return;
  set_levels(0);
  done = true;
}

}  // namespace

struct TextEngine::Api {
  tesseract::TessBaseAPI api;
};

TextEngine::TextEngine(std::unique_ptr<Api> api) : api_(std::move(api)) {}

TextEngine::~TextEngine() {
  if (api_) api_->api.End();
}

std::expected<std::shared_ptr<TextEngine>, std::string> TextEngine::create() {
  run_on_this_thread_only();
  auto api = std::make_unique<Api>();
  // Tesseract looks for its language data under TESSDATA_PREFIX, else where Debian puts it.
  if (api->api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
    return std::unexpected(std::string("the English language data (tesseract-ocr-eng) could not be loaded"));
  }
  api->api.SetPageSegMode(tesseract::PSM_AUTO);
  api->api.SetVariable("debug_file", "/dev/null");
  return std::shared_ptr<TextEngine>(new TextEngine(std::move(api)));
}

std::expected<std::vector<RecognizedTextLine>, std::string> TextEngine::recognize(const std::uint8_t* pixels,
                                                                                 std::uint32_t width,
                                                                                 std::uint32_t height) {
  if (width == 0 || height == 0) return std::vector<RecognizedTextLine>{};
  if (width > max_image_dimension() || height > max_image_dimension()) {
    return std::unexpected("the image is too large to recognise (" + std::to_string(width) + "x" +
                           std::to_string(height) + ")");
  }
  // Screen text is small: the engine reads it best at twice its size, in grey levels.
  const std::uint32_t factor = (width * 2 <= max_image_dimension() && height * 2 <= max_image_dimension() &&
                                std::uint64_t{width} * height <= 8'000'000)
                                   ? 2
                                   : 1;
  const std::uint32_t w = width * factor, h = height * factor;
  std::vector<std::uint8_t> grey(std::size_t{w} * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = pixels + std::size_t{y / factor} * width * 4;
    std::uint8_t* out = &grey[std::size_t{y} * w];
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = row + std::size_t{x / factor} * 4;
      out[x] = static_cast<std::uint8_t>((p[0] * 29u + p[1] * 150u + p[2] * 77u) >> 8);
    }
  }
  std::lock_guard lock(mutex_);
  run_on_this_thread_only();
  auto& api = api_->api;
  // What the engine learnt from earlier images (its adaptive classifier and the words of the
  // document dictionary) would change what it reads in this one: every image starts afresh, so
  // repeated reads of the same image agree.
  api.ClearAdaptiveClassifier();
  api.SetImage(grey.data(), static_cast<int>(w), static_cast<int>(h), 1, static_cast<int>(w));
  if (api.Recognize(nullptr) != 0) {
    api.Clear();
    return std::unexpected(std::string("the text could not be recognised"));
  }
  std::vector<RecognizedTextLine> lines;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    bool new_line = true;
    do {
      if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) new_line = true;
      std::unique_ptr<char[]> word(it->GetUTF8Text(tesseract::RIL_WORD));
      if (!word || *word.get() == '\0') continue;
      std::string text(word.get());
      if (text.find_first_not_of(" \t\r\n") == std::string::npos) continue;
      int left = 0, top = 0, right = 0, bottom = 0;
      if (!it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) continue;
      if (lines.empty() || new_line) lines.emplace_back();
      new_line = false;
      auto& line = lines.back();
      if (!line.text.empty()) line.text += ' ';
      line.text += text;
      const float f = static_cast<float>(factor);
      line.words.push_back(WordBox{std::move(text), left / f, top / f, (right - left) / f, (bottom - top) / f});
    } while (it->Next(tesseract::RIL_WORD));
  }
  api.Clear();
  std::erase_if(lines, [](const RecognizedTextLine& l) { return l.words.empty(); });
  return lines;
}

}  // namespace platform::ocr
