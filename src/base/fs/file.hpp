#pragma once
// Small file helpers: whole-file reads with a size limit and the system's error texts.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace base::fs {

// Writes every byte to the descriptor, retrying after interruptions; false on a failed write.
bool write_all(int fd, std::string_view bytes);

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
