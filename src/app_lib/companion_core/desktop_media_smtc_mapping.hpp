#pragma once
// Which audio streams belong to an application: by its executable's name (the stream identifier
// holds the executable's path, then "%"), or by a media session's application id. Paths may use
// "/" (this system) or "\" as separators.
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::companion_core::desktop_media_smtc_mapping {

// The executable name (lower case) a media session's application id stands for: the id itself
// when it ends in ".exe", else its part before the first "." with ".exe"; none for a packaged
// application's id (it holds "!") or an empty part. (On this system executables have no
// extension: the id's part before the first "." is the name, and ".exe" is only dropped.)
std::optional<std::string> executable_for_app_id(std::string_view app_id);
// The identifier holds a separator, the executable's name and then "%" or its end (ASCII case
// ignored).
bool audio_session_matches_executable(std::string_view identifier, std::string_view executable);
// A packaged id ("family_publisher!app") matches a stream whose identifier holds
// separator + family name + "_" and "__" + publisher + separator; any other id matches by its
// executable name.
bool audio_session_matches_app(std::string_view app_id, std::string_view identifier);

}  // namespace app_lib::companion_core::desktop_media_smtc_mapping
