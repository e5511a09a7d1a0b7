#include "app_lib/local_vad_worker/node_lookup.hpp"

#include "app_lib/voice_runtime.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::local_vad_worker {

std::optional<std::filesystem::path> find_node_binary(const voice_runtime::VoiceRuntime& runtime) {
  std::error_code ec;
  if (auto named = runtime.env("KORVEL_NODE_BINARY"); named && !named->empty() && base::text::is_valid_utf8(*named)) {
    if (std::filesystem::exists(std::filesystem::symlink_status(*named, ec)) && !ec) return std::filesystem::path(*named);
  }
  if (const auto& resources = runtime.resources_dir()) {
    auto bundled = *resources / "node-x86_64" / "bin" / "node";
    if (std::filesystem::exists(bundled, ec)) return bundled;
  }
  if (auto path = runtime.env("PATH"); path && base::text::is_valid_utf8(*path)) {
    if (auto found = base::process::find_program("node", *path)) return *found;
  }
  return std::nullopt;
}

}  // namespace app_lib::local_vad_worker
