#include "app_lib/companion_core/desktop_media_smtc_mapping.hpp"


namespace app_lib::companion_core::desktop_media_smtc_mapping {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
bool separator(char c) { return c == '/' || c == '\\'; }
}  // namespace

std::optional<std::string> executable_for_app_id(std::string_view app_id) {
  std::string id = lower(app_id);
  if (id.find('!') != std::string::npos) return std::nullopt;
  if (id.ends_with(".exe")) return id;
  std::string part = id.substr(0, id.find('.'));
  if (part.empty()) return std::nullopt;
  return part + ".exe";
}

bool audio_session_matches_executable(std::string_view identifier, std::string_view executable) {
  const std::string id = lower(identifier);
  std::string exe = lower(executable);
  if (exe.empty()) return false;
  // Executables here have no ".exe": a name that only carries it matches the bare name as well.
  auto matches = [&](const std::string& name) {
    for (std::size_t at = id.find(name); at != std::string::npos; at = id.find(name, at + 1)) {
      if (at == 0 || !separator(id[at - 1])) continue;
      const std::size_t end = at + name.size();
      if (end == id.size() || id[end] == '%') return true;
    }
    return false;
  };
  if (matches(exe)) return true;
  return exe.ends_with(".exe") && exe.size() > 4 && matches(exe.substr(0, exe.size() - 4));
}

bool audio_session_matches_app(std::string_view app_id, std::string_view identifier) {
  const std::string id = lower(app_id);
  const auto bang = id.find('!');
  if (bang != std::string::npos) {
    const std::string family = id.substr(0, bang);
    const auto underscore = family.find('_');
    if (underscore == std::string::npos) return false;
    const std::string name = family.substr(0, underscore);
    const std::string publisher = family.substr(underscore + 1);
    const std::string ident = lower(identifier);
    auto holds = [&](const std::string& inner, bool sep_before) {
      for (std::size_t at = ident.find(inner); at != std::string::npos; at = ident.find(inner, at + 1)) {
        if (sep_before ? (at > 0 && separator(ident[at - 1]))
                       : (at + inner.size() < ident.size() && separator(ident[at + inner.size()]))) {
          return true;
        }
      }
      return false;
    };
    return holds(name + "_", true) && holds("__" + publisher, false);
  }
  auto exe = executable_for_app_id(id);
  return exe && audio_session_matches_executable(identifier, *exe);
}

}  // namespace app_lib::companion_core::desktop_media_smtc_mapping
