#pragma once
// Paths of the build that tests need at run time (the program, the fake agent, the fixtures).
// They are compiled into one translation unit only, so every other unit's compile command is
// the same in any checkout and a second clone builds from the compiler cache.
namespace peers::build_paths {

const char* korvel_binary();
const char* fake_agent_dir();
const char* fixtures_dir();
const char* browser_peer_binary();

}  // namespace peers::build_paths

#define KORVEL_BINARY (::peers::build_paths::korvel_binary())
#define KORVEL_FAKE_AGENT_DIR (::peers::build_paths::fake_agent_dir())
#define KORVEL_FIXTURES_DIR (::peers::build_paths::fixtures_dir())
#define KORVEL_BROWSER_PEER (::peers::build_paths::browser_peer_binary())
