#pragma once
// The folder "dictation-images" beside the history file: one PNG file per image of a record,
// named "<record id>-<index>.png". Blocking file work; the writers, readers and removers run on
// the blocking pool outside the history's lock, the sweep and the erase under it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::dictation_anywhere::images {

inline constexpr std::string_view kLogTarget = "app_lib::dictation_anywhere::images";
inline constexpr std::string_view kFolderName = "dictation-images";
inline constexpr std::size_t kMaxImages = 6;

using Png = std::shared_ptr<const std::vector<std::uint8_t>>;

// The short lower-case description of a system error ("entity already exists").
std::string error_kind(int error_number);

std::filesystem::path images_folder(const std::filesystem::path& data_folder);
// The file of one image; nothing when `id` is not a history id (no separator or dot can reach
// the name).
std::expected<std::filesystem::path, std::string> image_path(const std::filesystem::path& data_folder,
                                                             std::string_view id, std::size_t index);

std::expected<std::uint64_t, std::string> write_images(const std::filesystem::path& data_folder, std::string_view id,
                                                       const std::vector<Png>& pngs);
std::expected<std::vector<std::uint8_t>, std::string> read_image(const std::filesystem::path& data_folder,
                                                                 std::string_view id, std::size_t index);
void remove_images(const std::filesystem::path& data_folder, std::string_view id);
std::expected<void, std::string> erase_images(const std::filesystem::path& data_folder);
void sweep_orphans(const std::filesystem::path& data_folder, const std::set<std::string>& known_ids);

}  // namespace app_lib::dictation_anywhere::images
