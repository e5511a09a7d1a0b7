#include "platform/ocr/text_recognition.hpp"

#include <tesseract/capi.h>
#include <tesseract/version.h>

#include <cstdlib>

#include "platform/shared_library.hpp"

namespace platform::ocr {

namespace {

#define KORVEL_STRINGIFY_(x) #x
#define KORVEL_STRINGIFY(x) KORVEL_STRINGIFY_(x)

// Tesseract through its C interface, loaded at the first engine.
struct Tesseract {
  decltype(&::TessBaseAPICreate) create = nullptr;
  decltype(&::TessBaseAPIDelete) destroy = nullptr;
  decltype(&::TessBaseAPIInit2) init = nullptr;
  decltype(&::TessBaseAPIEnd) end = nullptr;
  decltype(&::TessBaseAPISetPageSegMode) set_page_seg_mode = nullptr;
  decltype(&::TessBaseAPISetVariable) set_variable = nullptr;
  decltype(&::TessBaseAPIClearAdaptiveClassifier) clear_adaptive_classifier = nullptr;
  decltype(&::TessBaseAPISetImage) set_image = nullptr;
  decltype(&::TessBaseAPIRecognize) recognize = nullptr;
  decltype(&::TessBaseAPIGetIterator) get_iterator = nullptr;
  decltype(&::TessBaseAPIClear) clear = nullptr;
  decltype(&::TessResultIteratorGetPageIteratorConst) page_iterator = nullptr;
  decltype(&::TessPageIteratorIsAtBeginningOf) is_at_beginning_of = nullptr;
  decltype(&::TessPageIteratorBoundingBox) bounding_box = nullptr;
  decltype(&::TessResultIteratorGetUTF8Text) utf8_text = nullptr;
  decltype(&::TessResultIteratorNext) next = nullptr;
  decltype(&::TessResultIteratorDelete) delete_iterator = nullptr;
  decltype(&::TessDeleteText) delete_text = nullptr;
  // The OpenMP runtime the library brought in (none when it was built without it).
  void (*omp_set_max_active_levels)(int) = nullptr;
};

std::expected<const Tesseract*, std::string> tesseract() {
  static const auto loaded = []() -> std::expected<Tesseract, std::string> {
    auto lib = SharedLibrary::open("libtesseract.so." KORVEL_STRINGIFY(TESSERACT_MAJOR_VERSION), "Text recognition",
                                   "libtesseract" KORVEL_STRINGIFY(TESSERACT_MAJOR_VERSION));
    if (!lib) return std::unexpected(lib.error());
    Tesseract t;
    for (auto bound : {lib->bind(t.create, "TessBaseAPICreate"), lib->bind(t.destroy, "TessBaseAPIDelete"),
                       lib->bind(t.init, "TessBaseAPIInit2"), lib->bind(t.end, "TessBaseAPIEnd"),
                       lib->bind(t.set_page_seg_mode, "TessBaseAPISetPageSegMode"),
                       lib->bind(t.set_variable, "TessBaseAPISetVariable"),
                       lib->bind(t.clear_adaptive_classifier, "TessBaseAPIClearAdaptiveClassifier"),
                       lib->bind(t.set_image, "TessBaseAPISetImage"), lib->bind(t.recognize, "TessBaseAPIRecognize"),
                       lib->bind(t.get_iterator, "TessBaseAPIGetIterator"), lib->bind(t.clear, "TessBaseAPIClear"),
                       lib->bind(t.page_iterator, "TessResultIteratorGetPageIteratorConst"),
                       lib->bind(t.is_at_beginning_of, "TessPageIteratorIsAtBeginningOf"),
                       lib->bind(t.bounding_box, "TessPageIteratorBoundingBox"),
                       lib->bind(t.utf8_text, "TessResultIteratorGetUTF8Text"),
                       lib->bind(t.next, "TessResultIteratorNext"),
                       lib->bind(t.delete_iterator, "TessResultIteratorDelete"),
                       lib->bind(t.delete_text, "TessDeleteText")}) {
      if (!bound) return std::unexpected(bound.error());
    }
    t.omp_set_max_active_levels = reinterpret_cast<void (*)(int)>(lib->find("omp_set_max_active_levels"));
    return t;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

// Tesseract parallelises with OpenMP, whose team spins on every core between the parallel parts:
// on a busy machine that costs many times the recognition itself. The engine runs on one thread,
// the calling one. Its parallel regions name their own team size, which overrides
// omp_set_num_threads, and the OMP_THREAD_LIMIT of the environment is read only once, when the
// runtime is loaded with the library; what holds is the calling thread's limit of active parallel
// levels: at 0 every region it meets runs on it alone. It is set on each thread before that
// thread's first call into the engine.
void run_on_this_thread_only(const Tesseract& tess) {
  thread_local bool done = false;
  if (done || tess.omp_set_max_active_levels == nullptr) return;
  tess.omp_set_max_active_levels(0);
  done = true;
}

}  // namespace

struct TextEngine::Api {
  const Tesseract& tess;
  TessBaseAPI* api;
  ~Api() {
    tess.end(api);
    tess.destroy(api);
  }
};

TextEngine::TextEngine(std::unique_ptr<Api> api) : api_(std::move(api)) {}

TextEngine::~TextEngine() = default;

std::expected<std::shared_ptr<TextEngine>, std::string> TextEngine::create() {
  auto tess = tesseract();
  if (!tess) return std::unexpected(tess.error());
  run_on_this_thread_only(**tess);
  TessBaseAPI* handle = (*tess)->create();
  if (handle == nullptr) return std::unexpected(std::string("the text recognition engine could not be created"));
  std::unique_ptr<Api> api(new Api{**tess, handle});
  // Tesseract looks for its language data under TESSDATA_PREFIX, else where Debian puts it.
  if ((*tess)->init(handle, nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
    return std::unexpected(std::string("the English language data (tesseract-ocr-eng) could not be loaded"));
  }
  (*tess)->set_page_seg_mode(handle, tesseract::PSM_AUTO);
  (*tess)->set_variable(handle, "debug_file", "/dev/null");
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
  const Tesseract& tess = api_->tess;
  run_on_this_thread_only(tess);
  TessBaseAPI* api = api_->api;
  // What the engine learnt from earlier images (its adaptive classifier and the words of the
  // document dictionary) would change what it reads in this one: every image starts afresh, so
  // repeated reads of the same image agree.
  tess.clear_adaptive_classifier(api);
  tess.set_image(api, grey.data(), static_cast<int>(w), static_cast<int>(h), 1, static_cast<int>(w));
  if (tess.recognize(api, nullptr) != 0) {
    tess.clear(api);
    return std::unexpected(std::string("the text could not be recognised"));
  }
  std::vector<RecognizedTextLine> lines;
  std::unique_ptr<TessResultIterator, decltype(tess.delete_iterator)> it(tess.get_iterator(api), tess.delete_iterator);
  if (it) {
    const TessPageIterator* page = tess.page_iterator(it.get());
    bool new_line = true;
    do {
      if (tess.is_at_beginning_of(page, tesseract::RIL_TEXTLINE)) new_line = true;
      std::unique_ptr<char, void (*)(const char*)> word(tess.utf8_text(it.get(), tesseract::RIL_WORD), tess.delete_text);
      if (!word || *word.get() == '\0') continue;
      std::string text(word.get());
      if (text.find_first_not_of(" \t\r\n") == std::string::npos) continue;
      int left = 0, top = 0, right = 0, bottom = 0;
      if (!tess.bounding_box(page, tesseract::RIL_WORD, &left, &top, &right, &bottom)) continue;
      if (lines.empty() || new_line) lines.emplace_back();
      new_line = false;
      auto& line = lines.back();
      if (!line.text.empty()) line.text += ' ';
      line.text += text;
      const float f = static_cast<float>(factor);
      line.words.push_back(WordBox{std::move(text), left / f, top / f, (right - left) / f, (bottom - top) / f});
    } while (tess.next(it.get(), tesseract::RIL_WORD));
  }
  tess.clear(api);
  std::erase_if(lines, [](const RecognizedTextLine& l) { return l.words.empty(); });
  return lines;
}

}  // namespace platform::ocr
