#include "peers/build_paths.hpp"

namespace peers::build_paths {

const char* korvel_binary() { return KORVEL_BUILD_BINARY; }
const char* fake_agent_dir() { return KORVEL_BUILD_FAKE_AGENT_DIR; }
const char* fixtures_dir() { return KORVEL_BUILD_FIXTURES_DIR; }
const char* browser_peer_binary() { return KORVEL_BUILD_BROWSER_PEER; }

}  // namespace peers::build_paths
