#pragma once
// Hands URLs to the desktop to open.
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace shell {

// Opens `url` with the desktop's default handler, or with the program `with` when given.
using UrlOpener = std::function<std::expected<void, std::string>(const std::string& url,
                                                                 const std::optional<std::string>& with)>;

// The default opener: starts `xdg-open URL` (or `WITH URL`) from an argument vector, never
// through a shell, and reaps the child in the background.
std::expected<void, std::string> open_with_desktop(const std::string& url, const std::optional<std::string>& with);

}  // namespace shell
