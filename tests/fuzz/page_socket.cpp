// Page-socket lines: the bytes a page client sends, cut at line feeds as the socket's serving
// thread cuts them, each read as a blank line, an attach, a call, a capability, a failure report or a malformed line. An attach
// names a window label the shell accepts, a call names its command, and a malformed line's id and
// the error text make a JSON answer line that reads back.
#include <string>

#include <nlohmann/json.hpp>

#include "shell/page_socket.hpp"
#include "shell/window.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::string_view line : fuzz::split(fuzz::text(data, size), "\n")) {
    shell::PageLine read = shell::read_page_line(line);
    switch (read.kind) {
      case shell::PageLine::Kind::blank:
        fuzz::check(line.find_first_not_of(" \t\r") == std::string_view::npos, "a line with content read as blank");
        break;
      case shell::PageLine::Kind::attach:
        fuzz::check(shell::valid_label(read.label), "an attach to a label the shell refuses");
        break;
      case shell::PageLine::Kind::call:
        fuzz::check(!read.args.is_discarded(), "a call without its arguments");
        break;
      case shell::PageLine::Kind::capability:
        fuzz::check(read.capability.has_value(), "a capability line without its capability");
        break;
      case shell::PageLine::Kind::failed:
        fuzz::check(line.find("failed") != std::string_view::npos || line.find('\\') != std::string_view::npos,
                    "a failure report without its member");
        break;
      case shell::PageLine::Kind::malformed: {
        const nlohmann::json answer{{"id", read.id}, {"error", read.error}};
        const auto back = nlohmann::json::parse(answer.dump(), nullptr, false);
        fuzz::check(!back.is_discarded() && back == answer, "a refusal's answer line does not read back");
        break;
      }
    }
  }
  return 0;
}
