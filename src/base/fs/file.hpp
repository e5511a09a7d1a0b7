#pragma once
// Small file helpers: whole-file reads with a size limit and the system's error texts.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace base::fs {

// The system's text for an errno value ("No such file or directory").
std::string system_error_text(int error_number);

struct ReadFailure {
  enum class Kind { NotFound, TooLarge, Io };
  Kind kind;
  std::string message;  // the system's error text; empty for TooLarge
};

// Reads the whole file. At most `max_bytes + 1` bytes are read: a longer file fails with
// Kind::TooLarge. A missing file (or a missing folder on the way) fails with Kind::NotFound.
std::expected<std::string, ReadFailure> read_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes);

}  // namespace base::fs
