// What the setup console gives back: its status file, read for the session "s-1" (a status that
// reads names that session and a window), and its screen text, where the part after the session's
// last marker line is the prompt (a part of the screen's own text, its end).
#include <string>

#include "app_lib/companion_core/terminal_pty/setup_console.hpp"
#include "fuzz_support.hpp"

namespace sc = app_lib::companion_core::terminal_pty::setup_console;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  if (const auto status = sc::parse_console_status(input, "s-1")) {
    fuzz::check(status->session_id == "s-1" && status->hwnd != 0, "a status of another session or of no window");
    fuzz::check(input.size() <= sc::kMaxStatusBytes, "a status longer than the file may be");
  }
  for (std::string_view session : {std::string_view("s-1"), std::string_view()}) {
    if (const auto prompt = sc::prompt_text(input, session)) {
      fuzz::check(input.ends_with(*prompt), "a prompt that is not the end of the screen");
      fuzz::check(prompt->size() < input.size(), "a prompt without its marker before it");
    }
  }
  return 0;
}
