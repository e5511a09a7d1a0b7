#include "app_lib/lib/invoke_handler.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "app_lib/lib/commands/command.hpp"
#include "shell/app.hpp"

namespace app_lib::lib {

namespace {
constexpr std::string_view kLogTarget = "app_lib::lib";
}

bool dispatch(const commands::CommandTable& table, shell::Invoke call) {
  const commands::CommandEntry* entry = table.find(call.command);
  if (entry == nullptr) return false;  // released unanswered: the shell answers "not found"
  shell::Responder responder = call.responder;
  std::string command = call.command;
  try {
    entry->run(std::move(call));
  } catch (const std::exception& e) {
    // An operation that threw: still one answer, and nothing crosses back into the shell. The
    // exception's text may quote the call's arguments, so only the page receives it.
    base::log::error(kLogTarget, "command {} failed with an exception", command);
    if (!responder.answered()) responder.reject(fmt::format("Command {} failed: {}", command, e.what()));
  } catch (...) {
    base::log::error(kLogTarget, "command {} failed with an exception", command);
    if (!responder.answered()) responder.reject(fmt::format("Command {} failed: unknown failure", command));
  }
  return true;
}

bool invoke_handler(shell::Invoke call) { return dispatch(commands::command_table(), std::move(call)); }

}  // namespace app_lib::lib
