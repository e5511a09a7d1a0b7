#pragma once
// The X11 clipboard (the CLIPBOARD selection), on a connection and a thread of its own
// ("korvel-clipboard") with a hidden window: the program owns the selection with the formats it
// was given and answers other clients' requests for them (TARGETS, TIMESTAMP, each format, and a
// text under UTF8_STRING, text/plain;charset=utf-8, STRING, TEXT and text/plain), in increments
// (INCR) when a value is too large for one request; it reads every format of another owner's
// content, taking INCR transfers too. The sequence number counts the selection's new owners, as the
// XFixes extension announces them (the program's own ownerships included), and is brought up to
// date by one round trip before it is answered. Contents are never logged.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/desktop.hpp"

namespace platform::desktop {

class X11Clipboard {
 public:
  // Connects to the display; the reason when it cannot.
  static std::expected<std::unique_ptr<X11Clipboard>, std::string> open(const std::string& display);
  ~X11Clipboard();

  std::expected<std::uint64_t, std::string> sequence();
  std::expected<std::vector<ClipboardItem>, std::string> items();
  std::expected<std::string, std::string> text();
  std::expected<std::uint64_t, std::string> set(std::vector<ClipboardItem> items);

  class Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::desktop
