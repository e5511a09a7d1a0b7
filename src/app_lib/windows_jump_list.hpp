#pragma once
// The task list of the program's launcher entry: the fixed tasks, each starting the program with
// `--korvel-action` and an action name (the running instance carries it out), titled in the
// interface language. On Linux the tasks are the desktop entry's actions, which docks and
// launchers show as the entry's menu. One worker thread writes the list, once per burst of
// refresh notices; senders never block.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::windows_jump_list {

struct JumpTask {
  std::string action;  // empty for a separator
  std::string title;
};

// The table in order, with the titles of the current language and workspace flag.
std::vector<JumpTask> jump_list_tasks();

// The desktop entry that carries the tasks as its actions, starting `program`.
std::string desktop_entry(const std::vector<JumpTask>& tasks, const std::filesystem::path& program);

using Writer = std::function<std::expected<void, std::string>(const std::vector<JumpTask>&)>;

// Coalesces notices: after one notice every further queued notice is taken, and the list is
// written once. Any thread may notify.
class JumpListWorker {
 public:
  explicit JumpListWorker(Writer writer);
  ~JumpListWorker();  // ends the thread after the write in progress
  JumpListWorker(const JumpListWorker&) = delete;
  JumpListWorker& operator=(const JumpListWorker&) = delete;
  void notify();
  // Waits until every notice sent so far is written (tests).
  void drain();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process-wide notice: starts the worker on first use, writing the desktop entry of this
// program into the user's applications folder.
void request_jump_list_refresh();

}  // namespace app_lib::windows_jump_list
