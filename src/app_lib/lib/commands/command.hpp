#pragma once
// The command table: one row per command of the web UI with its name, its mode, its parameters
// (JSON arguments and context arguments, in decoding order) and the code that decodes them and
// runs the command's operation. The dispatcher (lib/invoke_handler.hpp) looks names up here.
//
// Rows are written with the helpers of lib/commands/define.hpp (synchronous and in-dispatcher
// rows) and lib/commands/define_async.hpp (asynchronous rows), in one registration function per
// module (lib/commands/modules.hpp).
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace app_lib::lib::commands {

// How a command is answered: by its handler before the dispatcher returns, by a task on the
// asynchronous runtime, or by the dispatcher itself (which is synchronous as well).
enum class Mode : std::uint8_t { sync, async, dispatcher };
std::string_view mode_name(Mode mode);  // "sync", "async", "dispatcher"

// Where a parameter's value comes from.
enum class Source : std::uint8_t { json, app, window, webview, state, request };

struct ParamInfo {
  Source source = Source::json;
  std::string key;        // the JSON key, or the managed state's field name
  std::string type;       // the protocol's name of a JSON argument's type ("unsigned 16-bit integer")
  bool optional = false;  // absent or null means none
  // JSON arguments only, for checking the table: a value that decodes, values that must not,
  // and the reader's message for a value (none when it reads).
  nlohmann::json example;
  std::vector<nlohmann::json> wrong;
  std::optional<std::string> (*reader_error)(const nlohmann::json& value) = nullptr;
  // Managed state only: registers a default-constructed object when the type allows it (tests).
  bool (*provide_state)(shell::App& app) = nullptr;
};

// The window, or the webview, that made the call (taken from the call, never from the JSON).
struct CallingWindow {
  shell::App app;
  std::string label;
};
struct CallingWebview {
  shell::App app;
  std::string label;
};

// The raw request of a call: its body when the page sent bytes instead of JSON, and its headers.
struct RawRequest {
  std::optional<std::vector<std::uint8_t>> body;
  shell::InvokeHeaders headers;
};

// The text of a call whose calling webview is not a whole window.
inline constexpr std::string_view kNotAWebviewWindow = "current webview is not a WebviewWindow";

struct CommandEntry {
  std::string name;
  Mode mode = Mode::sync;
  std::vector<ParamInfo> params;
  // Decodes the arguments and answers (synchronous and in-dispatcher rows), or starts the task
  // that does (asynchronous rows). The call is answered exactly once either way.
  std::function<void(shell::Invoke&& call)> run;
  // Decodes the arguments in order without running the operation: nothing, or the text the call
  // would be answered with.
  std::function<std::expected<void, std::string>(const shell::Invoke& call)> decode;

  bool has_json_args() const;
};

class CommandTable {
 public:
  // Adds a row. A name that is already taken keeps its first row and is noted in duplicates().
  void add(CommandEntry entry);
  // Exact, case-sensitive match; nothing for any other name.
  const CommandEntry* find(std::string_view name) const;
  std::vector<const CommandEntry*> entries() const;  // in ascending name order
  std::size_t size() const { return rows_.size(); }
  const std::vector<std::string>& duplicates() const { return duplicates_; }

 private:
  std::map<std::string, CommandEntry, std::less<>> rows_;
  std::vector<std::string> duplicates_;
};

// The program's table, built on first use from every module's registration function.
const CommandTable& command_table();

}  // namespace app_lib::lib::commands
