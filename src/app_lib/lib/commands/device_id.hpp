#pragma once
// The device's lasting id: the text of the file "device-id" in the application's data folder,
// a random UUID (hyphenated, lower case) when the program made it.
#include <expected>
#include <string>

namespace platform {
class KnownFolders;
}

namespace app_lib::lib {

inline constexpr const char* kDeviceIdFile = "device-id";

// Reads the id (trimmed of surrounding white space); a file that is missing, unreadable, or
// holds no id (blank, not UTF-8, longer than 4 KiB) is replaced by a new random id, written
// through a temporary sibling and a rename, which is answered.
// Creates the data folder (0700) when it is missing. File-system errors are answered as their
// text. Calls are serialised, so two first calls answer the same id.
std::expected<std::string, std::string> load_or_create_device_id(const platform::KnownFolders& folders);
std::expected<std::string, std::string> load_or_create_device_id();  // the process's folders

}  // namespace app_lib::lib
