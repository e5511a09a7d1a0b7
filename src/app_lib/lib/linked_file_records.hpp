#pragma once
// The answers of the linked-file commands: a linked file, the outcome of linking one path, the
// short codes of file errors, and the link id a relinked file keeps or gets.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app_lib::lib {

// {linkId, path, name, sizeBytes}; sizeBytes is null when unknown (a linked folder).
struct LinkedFile {
  std::string link_id;
  std::string path;
  std::string name;
  std::optional<std::uint64_t> size_bytes;
  bool operator==(const LinkedFile&) const = default;
};

// {path, linked, error}: exactly one of linked and error is given; the other is written as null.
struct GrantedLinkResult {
  std::string path;
  std::optional<LinkedFile> linked;
  std::optional<std::string> error;
};

nlohmann::ordered_json write_linked_file(const LinkedFile& file);
nlohmann::ordered_json write_granted_link_result(const GrantedLinkResult& result);
// The compact JSON text of the answer of "relink_local_file".
std::string linked_file_answer(const LinkedFile& file);

// The code of a failed file operation by its system error: "missing" (no such file, or not a
// file that can be used: not found, not a directory, invalid argument, a link where none is
// followed), "denied" (permission) or "failed" (anything else).
std::string_view linked_file_error_code(int error_number);

// The link id a relinked file goes on with: the page's id when the lookup found the link, a new
// random one when the lookup answered exactly "unknown-link", else the lookup's error.
std::expected<std::string, std::string> relink_link_id(const std::expected<std::string, std::string>& lookup,
                                                      const std::string& link_id);

// A new random (version 4) link id, lower-case hyphenated; "failed" when the system has no random
// numbers to give.
std::expected<std::string, std::string> new_link_id();

}  // namespace app_lib::lib
