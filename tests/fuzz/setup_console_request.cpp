// The setup console's request reader (the awk program that reads "command.json" for the console
// script), run as the console runs it, against the program's own JSON reader. Its four answer
// lines are the whole protocol with the script: a kind, the session id, "ok"/"bad" and the
// command, which must be exactly the request's command whenever the reader accepts it, and must
// be accepted whenever the request is a flat object whose command is one line of 1 to 16,384
// characters.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/terminal_pty/setup_console.hpp"
#include "base/process/capture.hpp"
#include "base/text/utf8.hpp"
#include "fuzz_support.hpp"

namespace sc = app_lib::companion_core::terminal_pty::setup_console;
namespace fs = std::filesystem;

namespace {

const fs::path& work_folder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "korvel-fuzz-request-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fuzz::fail("no temporary folder");
    const fs::path made(pattern);
    std::ofstream(made / "read_request.awk") << sc::request_reader();
    return made;
  }();
  return folder;
}

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    if (end == std::string::npos) fuzz::fail("an answer line without its end");
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A flat object whose command is a string the console must accept.
bool acceptable_request(const nlohmann::json& request) {
  if (!request.is_object()) return false;
  for (const auto& [key, value] : request.items())
    if (value.is_object() || value.is_array()) return false;
  auto command = request.find("command");
  if (command == request.end() || !command->is_string()) return false;
  const std::string& text = command->get_ref<const std::string&>();
  if (text.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) return false;
  const std::size_t chars = base::text::char_count(text);
  return chars >= 1 && chars <= 16384;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  if (input.size() > 70000 || input.find('\0') != std::string_view::npos) return 0;
  const fs::path request = work_folder() / "command.json";
  std::ofstream(request, std::ios::binary | std::ios::trunc) << input;
  base::process::Command command({"awk", "-f", (work_folder() / "read_request.awk").string(), request.string()});
  command.set_env("LC_ALL", "C");
  base::process::CaptureLimits limits;
  limits.timeout = std::chrono::seconds(20);
  auto ran = base::process::run_and_capture(command, limits);
  if (!ran) fuzz::fail("awk did not run");
  fuzz::check(!ran->timed_out, "the reader did not finish");
  fuzz::check(ran->status.success(), "the reader failed");

  const auto answer = lines_of(ran->out);
  fuzz::check(answer.size() == 4, "not four answer lines");
  fuzz::check(answer[0] == "request" || answer[0] == "close" || answer[0] == "invalid", "an unknown kind");
  fuzz::check(answer[2] == "ok" || answer[2] == "bad", "an unknown verdict");
  fuzz::check(answer[2] == "ok" || answer[3].empty(), "a command beside a refusal");
  fuzz::check(answer[0] != "invalid" || answer[2] == "bad", "an invalid request accepted");
  fuzz::check(answer[3].find('\r') == std::string::npos, "a command with a carriage return");

  if (!base::text::is_valid_utf8(input)) return 0;
  const nlohmann::json parsed = nlohmann::json::parse(input, nullptr, false);
  if (parsed.is_discarded()) return 0;
  if (answer[2] == "ok") {
    auto command_value = parsed.is_object() ? parsed.find("command") : parsed.end();
    fuzz::check(parsed.is_object() && command_value != parsed.end() && command_value->is_string() &&
                    command_value->get_ref<const std::string&>() == answer[3],
                "an accepted command that is not the request's");
  }
  if (acceptable_request(parsed)) {
    fuzz::check(answer[2] == "ok", "a well-formed request refused");
    fuzz::check(answer[3] == parsed["command"].get_ref<const std::string&>(), "the command changed on the way");
  }
  return 0;
}
