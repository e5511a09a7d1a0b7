#pragma once
// The blocking native-messaging frame reader of the host's standard input.
#include <cstddef>
#include <cstdint>
#include <optional>

#include <string>
#include <string_view>

#include "app_lib/companion_core/korvel_browser/host_channel.hpp"

namespace app_lib::companion_core::korvel_browser::native_host {

// Reads one frame from a blocking file descriptor (the host's standard input): a value; the end of
// the input (nullopt) when it ends before a frame; "the message is too large" (InvalidData) beyond
// `limit`, the body left unread; UnexpectedEof when it ends inside the 4-byte prefix or inside the
// body; the parser's message (InvalidData); any other read failure as the system words it. Unlike
// the asynchronous pipe reader, a prefix cut short is an error here: the browser only ever closes
// the input between frames.
// With `oversize` given, a frame beyond the limit also leaves its announced length there (0 for
// any other outcome), so that the caller may read it through.
host_channel::FrameRead read_message(int fd, std::size_t limit, std::uint32_t* oversize = nullptr);

// Reads the `length` bytes of a frame body too large to keep, a block at a time, so that the
// stream stays in step; gives the body's top-level "id" when it is a whole number of zero or more
// (the id a reply answers), none when it has no such id or is not an object. UnexpectedEof when
// the input ends inside the body; any other read failure as the system words it.
std::expected<std::optional<std::uint64_t>, host_channel::IoError> read_through(int fd, std::uint32_t length);

// Finds the top-level "id" of a JSON text given in pieces, keeping only a few bytes of it. Text
// that is not JSON gives whatever it seems to name, or none.
class TopLevelId {
 public:
  void feed(std::string_view piece);
  // The id the object names (the last one when it names it twice), once the text is complete.
  std::optional<std::uint64_t> id() const { return id_; }

 private:
  void take(char c);
  void end_token();
  std::size_t depth_ = 0;     // containers open, the top-level object included
  bool started_ = false;      // the first character other than white space was seen
  std::size_t bom_ = 0;       // bytes of a leading byte order mark seen
  bool not_object_ = false;   // the text is no object: nothing to find
  bool in_string_ = false;
  bool escaped_ = false;
  bool expect_key_ = false;   // at the top level, the next string is a key
  bool in_key_ = false;       // the string being read is a top-level key
  bool key_is_id_ = false;    // the last top-level key was "id"
  bool in_id_value_ = false;  // reading the id's value
  std::string token_;         // the key or the id's value, while it is short enough to matter
  std::optional<std::uint64_t> id_;
};

}  // namespace app_lib::companion_core::korvel_browser::native_host
