// The reply-voice helper's output cut into lines and read: fed in two halves split where the
// input chooses, the reader gives the same lines as fed whole and stops at its first error.
#include <string>
#include <vector>

#include "app_lib/agent_voice_worker/reply_line.hpp"
#include "fuzz_support.hpp"

namespace avw = app_lib::agent_voice_worker;

namespace {
std::vector<std::string> read_all(const std::vector<std::string_view>& halves) {
  avw::ReplyLineReader reader;
  std::vector<std::string> out;
  for (auto half : halves) {
    if (!reader.feed(half, [&](avw::ReplyLine line) {
          if (auto* e = std::get_if<avw::LineError>(&line)) out.push_back("error " + e->text);
          else if (auto* s = std::get_if<avw::StepNotice>(&line)) out.push_back("step " + std::to_string(s->ms) + (s->load ? " load" : ""));
          else out.push_back(std::get<nlohmann::json>(line).dump());
          return true;
        })) {
      break;
    }
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const auto whole = read_all({input});
  const std::size_t cut = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % (input.size() + 1);
  const auto split = read_all({input.substr(0, cut), input.substr(cut)});
  fuzz::check(whole == split, "the lines depend on how the bytes arrived");
  for (std::size_t i = 0; i + 1 < whole.size(); ++i) fuzz::check(!whole[i].starts_with("error "), "a line read after an error");
  return 0;
}
