#include "peers/build_paths.hpp"

namespace peers::build_paths {

const char* korvel_binary() { return KORVEL_BUILD_BINARY; }
const char* fake_agent_dir() { return KORVEL_BUILD_FAKE_AGENT_DIR; }
const char* fixtures_dir() { return KORVEL_BUILD_FIXTURES_DIR; }

}  // namespace peers::build_paths
