#pragma once
// The system voices of the running program, on the spoken replies' shared output.
#include <memory>

#include "app_lib/system_voices/system_voices.hpp"
#include "shell/app.hpp"

namespace app_lib::system_voices {

std::shared_ptr<SystemVoices> process_system_voices(const shell::App& app);

}  // namespace app_lib::system_voices
