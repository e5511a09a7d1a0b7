#pragma once
// The system voices of the running program, on the spoken replies' shared output.
#include <memory>

#include "app_lib/windows_tts/windows_tts.hpp"
#include "shell/app.hpp"

namespace app_lib::windows_tts {

std::shared_ptr<WindowsTts> process_windows_tts(const shell::App& app);

}  // namespace app_lib::windows_tts
