#pragma once
// Document attachments: a file of a message that the agent does not get as an inline image is
// kept as an ordinary file, <base>/attachments/<sha256 of the bytes>/<cleaned name>, and the
// agent gets a text part that names its path. The same bytes under the same name land on the
// same file; a stored file is never replaced by other bytes.
//
// Blocking file work, safe from any thread; callers run it on the blocking pool. No lock: two
// stores of one document write separate temporary files and either rename wins.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::file_content {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::file_content";
inline constexpr std::string_view kUnavailable = "Attachment storage is unavailable";
inline constexpr std::string_view kUnprotected = "Attachment storage could not be protected";
inline constexpr std::string_view kNotStored = "Attachment could not be stored";
inline constexpr std::string_view kChanged = "Attachment storage changed unexpectedly";

// At most 120 characters; ASCII letters, digits, "-", "." and "_" kept, every other character
// one "_"; "attachment" when nothing or only dots are left.
std::string attachment_file_name(std::string_view name);

// Stores the bytes and answers the text part {"type":"text","text":"[USER_ATTACHMENT] {...}\n..."}.
std::expected<nlohmann::json, std::string> store_document(const std::filesystem::path& base,
                                                          const nlohmann::json& record,
                                                          std::span<const std::uint8_t> bytes);

}  // namespace app_lib::companion_core::file_content
