#pragma once
// The reply-voice helper's standard output cut into lines and read: a step notice
// ({"step": <non-negative integer>, "load": bool}) is consumed by the reader, any other JSON value
// is a reply, and a line that is not UTF-8 or not JSON ends the reader with its error text. A pure
// function of its input, so it can be fuzzed.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace app_lib::agent_voice_worker {

// Longest line kept; a longer one is a read error (a helper cannot make the reader buffer
// without bound).
inline constexpr std::size_t kMaxReplyLine = 1 << 20;

struct StepNotice {
  std::uint64_t ms = 0;
  bool load = false;
};
struct LineError {
  std::string text;
};
using ReplyLine = std::variant<nlohmann::json, StepNotice, LineError>;

// One line without its "\n" (a trailing "\r" is removed here).
ReplyLine read_reply_line(std::string_view line);

class ReplyLineReader {
 public:
  // Feeds bytes; `on_line` is called for each complete line and answers whether to go on.
  // Returns false once a line was an error or `on_line` said stop.
  bool feed(std::string_view bytes, const std::function<bool(ReplyLine)>& on_line);

 private:
  std::string pending_;
  bool stopped_ = false;
};

}  // namespace app_lib::agent_voice_worker
