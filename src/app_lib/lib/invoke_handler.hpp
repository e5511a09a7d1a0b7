#pragma once
// The single command handler of the shell: every command call of every window arrives here.
//
//   app.set_dispatcher(&app_lib::lib::invoke_handler);
namespace shell {
struct Invoke;
}

namespace app_lib::lib {

namespace commands {
class CommandTable;
}

// Runs a command of the program's table. True when the name is known: the call is then
// answered (or will be, by the command's task). False for any other name: the call is released
// unanswered and the shell answers it with "Command <name> not found".
bool invoke_handler(shell::Invoke call);

// The same over a given table (tests).
bool dispatch(const commands::CommandTable& table, shell::Invoke call);

}  // namespace app_lib::lib
