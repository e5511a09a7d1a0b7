#pragma once
// Nodes of a parsed JSON text, for the reader's own files only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json/read.hpp"

namespace base::json::detail {

struct DocMember;

struct DocNode {
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string str;
  std::vector<DocNode> items;
  std::vector<DocMember> members;  // document order, duplicates kept
  std::size_t begin = 0;           // offset of the first byte
  std::size_t end = 0;             // offset after the last byte
};

struct DocMember {
  std::string key;
  std::size_t key_end = 0;  // offset after the key's closing quote
  std::size_t colon = 0;
  DocNode value;
};

// Parses a whole text (trailing white space only). Throws ReadError with the positioned text.
DocNode parse_document(std::string_view text);
// " at line L column C" for a byte offset of `text`.
std::string position_suffix(std::string_view text, std::size_t offset);
Value to_value(DocNode&& node);
Value to_value(const DocNode& node);

}  // namespace base::json::detail
