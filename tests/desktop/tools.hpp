#pragma once
// Small helpers of the real-desktop tests: a shell command run against the session's display,
// and a depth-first search of an accessible tree.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "platform/desktop/accessibility_tree.hpp"
#include "session.hpp"

namespace desktop_tools {

// Runs a shell command line with the session's display; its standard output.
inline std::string run(const desktop_session::Session& session, const std::string& command) {
  const std::string line = "DISPLAY=" + session.display() + " " + command;
  std::string out;
  if (FILE* p = ::popen(line.c_str(), "r")) {
    char buffer[4096];
    while (auto n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// The first element under `root` (depth first, 30 levels at most) that `match` takes.
inline std::optional<platform::desktop::FetchedElement> find(
    platform::desktop::AccessibilityReader& reader, const platform::desktop::FetchedElement& root,
    const std::function<bool(const platform::desktop::ElementProperties&)>& match, int depth = 0) {
  if (match(root.properties)) return root;
  if (depth > 30) return std::nullopt;
  auto kids = reader.children(root.ref);
  if (!kids) return std::nullopt;
  for (auto& kid : *kids) {
    if (!kid) continue;
    if (auto found = find(reader, *kid, match, depth + 1)) return found;
  }
  return std::nullopt;
}

}  // namespace desktop_tools
