// What a one-shot agent run prints: its standard output read as each agent's output form (the
// final message or a short failure text), the failure texts classified, a finished run judged
// (the first byte is its exit code, the rest is cut at the first "\n--\n" into standard output
// and standard error), and the refinement's JSON object and title taken from the same text.
#include <string>

#include "app_lib/companion_core/cli_runner/one_shot.hpp"
#include "app_lib/companion_core/one_shot_cli/output.hpp"
#include "base/text/utf8.hpp"
#include "fuzz_support.hpp"

namespace out = app_lib::companion_core::one_shot_cli::output;
namespace os = app_lib::companion_core::cli_runner::one_shot;

namespace {

void check_code(std::string_view text) {
  const std::string_view code = out::classify_failure(text);
  fuzz::check(!code.empty() && out::classify_failure(code) == code, "a failure code that does not classify as itself");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discard_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::text(data + 1, size - 1);
  for (const auto& message : {out::codex_final_message(input), out::opencode_final_message(input)}) {
    if (!message) check_code(message.error());
  }
  check_code(input);

  const auto pieces = fuzz::split(input, "\n--\n");
  app_lib::companion_core::one_shot_cli::process::OneShotOutput finished{std::string(pieces[0]), pieces.size() > 1 ? std::string(pieces[1]) : std::string(),
                              static_cast<std::int32_t>(data[0] % 4 == 0 ? 0 : data[0])};
  for (auto kind : {out::OneShotKind::Claude, out::OneShotKind::Codex, out::OneShotKind::OpenCode}) {
    const auto judged = out::judge_output(finished, kind);
    if (judged) {
      fuzz::check(finished.exit_code == 0, "a failed run with a message");
      fuzz::check(base::text::is_valid_utf8(*judged), "a message that is not UTF-8");
    } else {
      check_code(judged.error());
    }
  }

  if (auto object = os::extract_json_object(input)) fuzz::check(object->is_object(), "an extracted value that is no object");
  const std::string title = os::shorten_title(input);
  fuzz::check(title.size() <= 80, "a title longer than 80 bytes");
  return 0;
}
