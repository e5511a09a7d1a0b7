#include "peers/agent_script.hpp"

#include <fstream>
#include <stdexcept>
#include <string>

namespace peers {

std::filesystem::path write_agent_script(const std::filesystem::path& folder, std::string_view name,
                                         std::string_view body) {
  const auto path = folder / std::string(name);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << "#!/bin/sh\n" << body << "\n";
  }
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  return path;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace peers
