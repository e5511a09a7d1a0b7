#include "app_lib/agent_voice_worker/reply_line.hpp"

namespace app_lib::agent_voice_worker {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

ReplyLine read_reply_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!valid_utf8(line)) return LineError{"read Korvel voice response: stream did not contain valid UTF-8"};
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return LineError{std::string("parse Korvel voice response: ") + e.what()};
  }
  if (value.is_object()) {
    auto step = value.find("step");
    if (step != value.end() && step->is_number_unsigned()) {
      auto load = value.find("load");
      return StepNotice{step->get<std::uint64_t>(), load != value.end() && load->is_boolean() && load->get<bool>()};
    }
  }
  return value;
}

bool ReplyLineReader::feed(std::string_view bytes, const std::function<bool(ReplyLine)>& on_line) {
  if (stopped_) return false;
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const auto part = bytes.substr(0, nl);
    if (pending_.size() + part.size() > kMaxReplyLine) {
      stopped_ = true;
      (void)on_line(LineError{"read Korvel voice response: a line is longer than 1048576 bytes"});
      return false;
    }
    pending_.append(part);
    if (nl == std::string_view::npos) return true;
    bytes.remove_prefix(nl + 1);
    auto line = read_reply_line(pending_);
    pending_.clear();
    const bool error = std::holds_alternative<LineError>(line);
    if (!on_line(std::move(line)) || error) {
      stopped_ = true;
      return false;
    }
  }
  return true;
}

}  // namespace app_lib::agent_voice_worker
