#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace base::fs {

// Writes bytes to a temporary sibling of `target`, flushes it to disk and renames it over the
// target, so a reader sees either the old content or the whole new content. Error: a text.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view bytes);

}  // namespace base::fs
