#pragma once
// The spoken-reply state of the running program: made on the first voice command from the
// application handle (events to every page, the "voice" channel of the debug log, the sound
// server or, without one, no output device). Tests install their own.
#include <memory>

#include "app_lib/agent_voice/agent_voice.hpp"
#include "shell/app.hpp"

namespace app_lib::agent_voice {

std::shared_ptr<AgentVoice> process_agent_voice(const shell::App& app);
// Replaces the process's state (none: the next command makes one again).
void install_process_agent_voice(std::shared_ptr<AgentVoice> voice);

}  // namespace app_lib::agent_voice
