#pragma once
// Nodes of a parsed JSON text, for the reader's own files only.
//
// A parse builds its nodes in an arena: the children of a container stand next to each other,
// strings without escapes are views of the text, and the rest (decoded strings, child blocks)
// lives in the arena's blocks. Nodes are plain data; they stay valid while the arena and the
// text they were parsed from do.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/read.hpp"

namespace base::json::detail {

struct DocMember;

// Bump allocation in blocks that never move; everything is freed with the arena.
class DocArena {
 public:
  explicit DocArena(std::size_t first_block = 0) : next_size_(first_block < kMinBlock ? kMinBlock : first_block) {}
  DocArena(const DocArena&) = delete;
  DocArena& operator=(const DocArena&) = delete;

  void* allocate(std::size_t bytes) {
    bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
    if (bytes > left_) grow(bytes);
    void* out = cursor_;
    cursor_ += bytes;
    left_ -= bytes;
    return out;
  }

 private:
  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  static constexpr std::size_t kMinBlock = 4096;
  void grow(std::size_t bytes);
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* cursor_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_size_;
};

struct DocNode {
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint32_t count = 0;  // elements of an array, members of an object
  union {
    std::uint64_t u = 0;
    std::int64_t i;
    double f;
  };
  std::string_view str;         // strings: the decoded text
  const void* children = nullptr;  // DocNode[count] for arrays, DocMember[count] for objects
  std::size_t begin = 0;        // offset of the first byte
  std::size_t end = 0;          // offset after the last byte

  const DocNode* items() const noexcept { return static_cast<const DocNode*>(children); }
  const DocMember* members() const noexcept { return static_cast<const DocMember*>(children); }
};

struct DocMember {
  std::string_view key;
  std::size_t key_end = 0;  // offset after the key's closing quote
  std::size_t colon = 0;
  DocNode value;
};

// Parses a whole text (trailing white space only) into `arena`; the nodes also refer to `text`.
// Throws ReadError with the positioned text.
DocNode parse_document(std::string_view text, DocArena& arena);
// " at line L column C" for a byte offset of `text`.
std::string position_suffix(std::string_view text, std::size_t offset);
Value to_value(const DocNode& node);

}  // namespace base::json::detail
