// Spoken-reply commands.
#include <atomic>

#include "lib/commands/define.hpp"
#include "lib/commands/modules.hpp"
#include "lib/commands/voice_replies.hpp"

namespace app_lib::lib {

namespace {
std::atomic<bool> g_replies_read_aloud{false};
}

bool replies_read_aloud() { return g_replies_read_aloud.load(); }
void set_replies_read_aloud(bool read_aloud) { g_replies_read_aloud.store(read_aloud); }

namespace commands {

void register_voice_reply_commands(CommandTable& table) {
  table.add(sync("set_replies_read_aloud", &lib::set_replies_read_aloud, Json<bool>{"readAloud"}));
}

}  // namespace commands
}  // namespace app_lib::lib
