// Spoken-reply commands.
#include <atomic>

#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/commands/prepared_voice.hpp"
#include "app_lib/lib/commands/voice_replies.hpp"
#include "app_lib/lib/voice_new_chat_route.hpp"

namespace app_lib::lib {

namespace {
std::atomic<bool> g_replies_read_aloud{false};
}

bool replies_read_aloud() { return g_replies_read_aloud.load(); }
void set_replies_read_aloud(bool read_aloud) { g_replies_read_aloud.store(read_aloud); }

namespace commands {

void register_voice_reply_commands(CommandTable& table) {
  table.add(sync("set_replies_read_aloud", &lib::set_replies_read_aloud, Json<bool>{"readAloud"}));
  // Drops the reply clip prepared ahead when it has this id; any other id changes nothing.
  table.add(sync(
      "korvel_agent_voice_discard_prepared", [](std::string id) { discard_prepared_voice(id); },
      Json<std::string>{"preparedId"}));
  table.add(sync("arm_voice_new_chat_route", &store_voice_new_chat_route,
                 Json<NativeVoiceNewChatRoute>{"route", "NativeVoiceNewChatRoute",
                                               nlohmann::json{{"clientRequestId", "r"}, {"expiresAt", 0}}}));
  table.add(sync("read_voice_new_chat_route", [] { return load_voice_new_chat_route(); }));
  table.add(sync("clear_voice_new_chat_route", &remove_voice_new_chat_route,
                 Json<std::optional<std::string>>{"clientRequestId"}));
}

}  // namespace commands
}  // namespace app_lib::lib
