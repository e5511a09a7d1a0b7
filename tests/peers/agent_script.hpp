#pragma once
// Small agent programs written as shell scripts for tests: a script file with its execute bit,
// found by its plain name when its folder is on PATH.
//
//   peers::TempDir bin;
//   peers::write_agent_script(bin.path(), "claude", "echo 2.0.14; exit 1");
#include <filesystem>
#include <string_view>

namespace peers {

// Writes `<folder>/<name>` as "#!/bin/sh" followed by `body`, mode 0755. Returns its path.
std::filesystem::path write_agent_script(const std::filesystem::path& folder, std::string_view name,
                                         std::string_view body);

// Single quotes for a shell word ('it'\''s').
std::string shell_quote(std::string_view text);

}  // namespace peers
