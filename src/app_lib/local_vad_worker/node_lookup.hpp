#pragma once
// The Node runtime every Node worker of the program runs on (the dictation worker, the
// speech-detection workers, the reply-voice helper).
#include <filesystem>
#include <optional>

namespace app_lib::voice_runtime {
class VoiceRuntime;
}

namespace app_lib::local_vad_worker {

// First hit wins: KORVEL_NODE_BINARY when it names an existing path; the resources folder's
// "node-x86_64/bin/node"; the first "node" with its execute bit on PATH. None: no Node.
std::optional<std::filesystem::path> find_node_binary(const voice_runtime::VoiceRuntime& runtime);

}  // namespace app_lib::local_vad_worker
