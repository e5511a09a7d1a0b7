#pragma once
// Window and clipboard properties as the X server hands them over (a format of 8, 16 or 32 bits
// per item and the value's bytes), read into what the X11 desktop and clipboard use. Pure
// functions: the xcb replies stay in x11.cpp and x11_clipboard.cpp.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/desktop.hpp"

namespace platform::desktop::x11_properties {

// The value as 32-bit items (format 32; a trailing partial item is dropped); empty for another
// format.
std::vector<std::uint32_t> cardinals(std::uint8_t format, std::string_view value);
// The value's bytes (format 8); empty for another format.
std::string_view bytes(std::uint8_t format, std::string_view value);

// STRING (ISO 8859-1) to UTF-8 and back (a character above U+00FF becomes "?").
std::string latin1_to_utf8(std::string_view bytes);
std::string utf8_to_latin1(std::string_view text);

// The class of WM_CLASS ("<instance>\0<class>\0"), invalid UTF-8 replaced; empty without one.
std::string class_name(std::string_view wm_class);

// The window's frame: the client's origin and size grown by _NET_FRAME_EXTENTS (left, right,
// top, bottom; missing ones count 0), each side kept within the 32-bit coordinate range.
Rect frame_with_extents(std::int32_t x, std::int32_t y, std::uint16_t width, std::uint16_t height,
                        std::span<const std::uint32_t> extents);

// The work area of the current desktop from _NET_WORKAREA (x, y, width, height per desktop) and
// _NET_CURRENT_DESKTOP (none: desktop 0); none when the list has no entry for it.
std::optional<Rect> work_area(std::span<const std::uint32_t> areas, std::span<const std::uint32_t> current);

}  // namespace platform::desktop::x11_properties
