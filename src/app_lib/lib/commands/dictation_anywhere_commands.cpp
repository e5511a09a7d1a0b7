// Dictation-anywhere commands that act on the shared pipeline: the stop mark taken when the user
// stops a recording, and the discard of a recording's attachments.
#include "app_lib/dictation_anywhere/pipeline.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::lib::commands {

namespace {

namespace flights = dictation_anywhere::pipeline::flights;

// The foreground window and its owner's process at this moment.
flights::ForegroundAtStop foreground_now() {
  flights::ForegroundAtStop at;
  auto desktop = platform::desktop::system_desktop();
  if (!desktop) return at;
  auto window = desktop->foreground_window();
  if (!window) return at;
  auto facts = desktop->window_facts(*window);
  if (!facts || facts->pid == 0) return at;
  at.found = true;
  at.pid = facts->pid;
  at.window = *window;
  return at;
}

}  // namespace

void register_dictation_anywhere_commands(CommandTable& table) {
  table.add(async(
      "dictation_anywhere_mark_stop",
      [](std::shared_ptr<flights::Pipeline> pipeline, std::string recording_id) {
        return flights::mark_stop(*pipeline, std::move(recording_id), foreground_now());
      },
      State<flights::Pipeline>{"pipeline"}, Json<std::string>{"recordingId"}));
  table.add(async(
      "dictation_anywhere_discard_attachments",
      [](std::shared_ptr<flights::Pipeline> pipeline, std::string recording_id) {
        return flights::discard_attachments(*pipeline, recording_id);
      },
      State<flights::Pipeline>{"pipeline"}, Json<std::string>{"recordingId"}));
}

}  // namespace app_lib::lib::commands
