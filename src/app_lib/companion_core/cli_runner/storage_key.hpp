#pragma once
// The rule for one segment of a runtime storage path (the adapter type folder).
#include <string_view>

namespace app_lib::companion_core::cli_runner {

// True when `text` is 1 to 64 bytes long, begins with a lower-case ASCII letter and holds only
// lower-case ASCII letters, ASCII digits and "_".
bool valid_runtime_storage_key(std::string_view text);

}  // namespace app_lib::companion_core::cli_runner
