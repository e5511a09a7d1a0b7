#pragma once
// The web UI's linked-file commands on top of the linked-files store: link files the user just
// handed to a window, bind a link to a frame, read a linked PDF, point a link at another handed
// file, and resolve a link to its path. A file is linked only through a fresh grant of the calling
// window, and read only through a link of the account and frame; no path from a page is read.
//
// Every operation here is blocking file work (the commands run them on the blocking pool).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/dropped_files/dropped_files.hpp"
#include "app_lib/lib/linked_file_records.hpp"
#include "app_lib/linked_files/linked_files.hpp"

namespace app_lib::linked_files_commands {

inline constexpr std::size_t kPathsPerCall = 32;
inline constexpr int kGrantRetries = 5;
inline constexpr std::chrono::milliseconds kGrantRetryWait{10};
inline constexpr std::uint64_t kMaxPdfBytes = 41'943'040;
inline constexpr std::size_t kPdfSignatureWindow = 1024;
inline constexpr std::string_view kNotPdf = "not-pdf";
inline constexpr std::string_view kPdfTooLarge = "too-large";

// 1 to 64 bytes, each an ASCII letter, digit or "-"; else "unknown-link".
std::expected<void, std::string> check_account_id(std::string_view account_id);
// The account id, then the link id and the frame id as UUIDs (any of their text forms).
std::expected<void, std::string> check_ids(std::string_view account_id, std::string_view link_id,
                                           std::string_view frame_id);

// What the operations use: the grants, the store, the wait between grant retries and the
// local-file rule (replaceable in tests).
struct Context {
  dropped_files::DroppedFiles* grants = nullptr;
  linked_files::LinkedFiles* links = nullptr;
  std::function<void(std::chrono::milliseconds)> wait;  // none: sleeps
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> require_local;  // none: the system's
};

// Links the handed-over `path` under `link_id` (bound to `frame_id` when given). The grant is
// used up once taken, whatever follows.
std::expected<lib::LinkedFile, std::string> link_granted_path(const Context& context, const std::string& label,
                                                              const std::string& account_id,
                                                              const std::string& link_id,
                                                              const std::optional<std::string>& frame_id,
                                                              const std::string& path);

// The body of "link_granted_files": one outcome per path, for the first 32 paths.
std::expected<nlohmann::ordered_json, std::string> link_granted_files(const Context& context, const std::string& label,
                                                                      const std::string& account_id,
                                                                      const std::vector<std::string>& paths);

std::expected<std::string, std::string> resolve_linked_path(linked_files::LinkedFiles& links,
                                                            const std::string& account_id, const std::string& link_id,
                                                            const std::string& frame_id);

std::expected<void, std::string> bind_linked_file(linked_files::LinkedFiles& links, const std::string& account_id,
                                                  const std::string& link_id, const std::string& frame_id);

// The body of "relink_local_file": a known link keeps its id and frame and takes the new path; a
// link this computer does not know for the frame is made anew under a new id, bound to the frame.
std::expected<lib::LinkedFile, std::string> relink_local_file(const Context& context, const std::string& label,
                                                              const std::string& account_id,
                                                              const std::string& link_id,
                                                              const std::string& frame_id, const std::string& path);

// The bytes of a linked PDF (extension "pdf" in any case, "%PDF-" within the first 1,024 bytes,
// at most 40 MiB), read through the grant's file when it is still held, else opened by path.
std::expected<std::vector<std::uint8_t>, std::string> read_pdf(linked_files::LinkedFiles& links,
                                                               const std::string& account_id,
                                                               const std::string& link_id,
                                                               const std::string& frame_id);

// The path's last component as text (a trailing separator or "." ignored); none for a path that
// ends in a root or "..".
std::optional<std::string> last_component(const std::filesystem::path& path);

}  // namespace app_lib::linked_files_commands
