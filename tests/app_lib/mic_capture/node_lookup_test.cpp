// Finding the Node runtime of the workers.
#include "app_lib/local_vad_worker/node_lookup.hpp"

#include <sys/stat.h>

#include <fstream>
#include <map>

#include "capture_fixture.hpp"
#include "peers/temp_dir.hpp"

namespace {

std::filesystem::path make_program(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(FindNodeBinary, TakesTheVariableThenTheResourcesThenPath) {
  peers::TempDir dir{"korvel-node"};
  std::map<std::string, std::string> env;
  app_lib::voice_runtime::VoiceRuntime::Options options;
  options.env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  const auto on_path = make_program(dir / "bin2" / "node");
  std::filesystem::create_directories(dir / "bin1");
  env["PATH"] = (dir / "bin1").string() + ":" + (dir / "bin2").string();
  env["KORVEL_NODE_BINARY"] = (dir / "missing").string();
  {
    app_lib::voice_runtime::VoiceRuntime runtime(options);
    EXPECT_EQ(app_lib::local_vad_worker::find_node_binary(runtime), on_path) << "a missing variable path is skipped";
  }
  const auto bundled = make_program(dir / "resources" / "node-x86_64" / "bin" / "node");
  options.resources_dir = dir / "resources";
  {
    app_lib::voice_runtime::VoiceRuntime runtime(options);
    EXPECT_EQ(app_lib::local_vad_worker::find_node_binary(runtime), bundled);
  }
  env["KORVEL_NODE_BINARY"] = on_path.string();
  {
    app_lib::voice_runtime::VoiceRuntime runtime(options);
    EXPECT_EQ(app_lib::local_vad_worker::find_node_binary(runtime), on_path);
  }
  env.clear();
  options.resources_dir.reset();
  app_lib::voice_runtime::VoiceRuntime runtime(options);
  EXPECT_EQ(app_lib::local_vad_worker::find_node_binary(runtime), std::nullopt);
}

}  // namespace
