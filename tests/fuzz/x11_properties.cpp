// Window and clipboard properties as another X client may set them: the first byte is the
// property's format (8, 16 or 32 by its low bits, or another value), the rest its value. Read as
// 32-bit items (the window list, states, types, extents, the work area, the clipboard's TARGETS)
// and as bytes (WM_CLASS, titles in STRING and UTF8_STRING, clipboard text); the frame of a
// window with those extents, the work area of any current desktop; clipboard text kept as UTF-8
// and STRING text back to its own bytes; and a file-drop block's list and the shell's queries.
#include <string>
#include <vector>

#include "base/text/utf8.hpp"
#include "fuzz_support.hpp"
#include "platform/clipboard.hpp"
#include "platform/desktop/x11_properties.hpp"

namespace xp = platform::desktop::x11_properties;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::uint8_t kFormats[] = {8, 16, 32, 0};
  const std::uint8_t format = data[0] < 0xf0 ? kFormats[data[0] % 4] : data[0];
  const std::string_view value = fuzz::text(data + 1, size - 1);

  const auto items = xp::cardinals(format, value);
  fuzz::check(format == 32 ? items.size() == value.size() / 4 : items.empty(), "items of another count");
  const std::string_view bytes = xp::bytes(format, value);
  fuzz::check(format == 8 ? bytes == value : bytes.empty(), "bytes of another format");

  const std::string title = xp::latin1_to_utf8(bytes);
  fuzz::check(base::text::is_valid_utf8(title) && xp::utf8_to_latin1(title) == bytes, "STRING text does not read back");
  (void)xp::utf8_to_latin1(value);
  fuzz::check(base::text::is_valid_utf8(xp::class_name(bytes)), "a class that is not UTF-8");

  const auto frame = xp::frame_with_extents(static_cast<std::int32_t>(items.size() > 4 ? items[4] : 0),
                                            static_cast<std::int32_t>(items.size() > 5 ? items[5] : 0),
                                            static_cast<std::uint16_t>(items.size() > 6 ? items[6] : 0),
                                            static_cast<std::uint16_t>(items.size() > 7 ? items[7] : 0), items);
  (void)frame;
  const std::vector<std::uint32_t> current(items.begin(), items.begin() + std::min<std::size_t>(items.size(), 1));
  (void)xp::work_area(items, current);
  (void)xp::work_area(items, {});

  const platform::clipboard::Bytes block(value.begin(), value.end());
  const auto files = platform::clipboard::drop_file_list(block);
  fuzz::check(platform::clipboard::drag_query_file(block, platform::clipboard::kQueryFileCount, nullptr, 0) == files.size(),
              "the shell counts other files");
  for (std::uint32_t i = 0; i < files.size() && i < 8; ++i) {
    fuzz::check(platform::clipboard::drag_query_file(block, i, nullptr, 0) == files[i].size(), "a path of another length");
    char16_t buffer[16];
    const auto copied = platform::clipboard::drag_query_file(block, i, buffer, 16);
    fuzz::check(copied == std::min<std::size_t>(files[i].size(), 15) && buffer[copied] == 0, "a path copied badly");
  }
  return 0;
}
