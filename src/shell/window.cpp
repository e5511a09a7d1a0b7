#include "shell/window.hpp"

namespace shell {
namespace {

bool valid_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool valid_label(std::string_view label) { return valid_name(label); }
bool valid_event_name(std::string_view name) { return valid_name(name); }

std::string startup_script(const WindowRecord& window) {
  std::string out;
  for (const auto& g : window.page_globals) {
    // The name goes through JSON too, so no page global can break out of its statement.
    out += "Object.defineProperty(window, " + nlohmann::json(g.name).dump() + ", { value: " +
           g.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           ", writable: true, configurable: true });\n";
  }
  for (const auto& s : window.initialization_scripts) {
    out += s;
    if (out.empty() || out.back() != '\n') out += '\n';
  }
  return out;
}

}  // namespace shell
