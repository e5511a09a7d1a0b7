#include "app_lib/windows_jump_list.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "app_lib/tray/texts.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/log.hpp"
#include "platform/known_folders.hpp"

namespace app_lib::windows_jump_list {
namespace {

constexpr std::string_view kLog = "app_lib::windows_jump_list";

struct Row {
  std::string_view action;
  tray::TextId text;
};
// Text 255 marks the workspace item, whose title follows the workspace flag.
constexpr Row kRows[] = {
    {"toggle_workspace", 255}, {"tray_text_chat", 36},        {"tray_voice_chat", 37},      {"", 0},
    {"settings", 1},           {"tray_about", 0},             {"check_updates", 31},        {"send_feedback", 32},
    {"", 0},                   {"restart_onboarding", 26},    {"skip_onboarding", 58},      {"perm_agent_control", 56},
    {"perm_windows_microphone", 59}, {"perm_windows_speech", 60}, {"", 0},                  {"sign_out", 46},
    {"quit", 6},
};

// A desktop entry value: no line breaks, and the escapes of the entry format.
std::string entry_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

// An Exec argument quoted for the entry format.
std::string exec_argument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::expected<void, std::string> write_desktop_entry(const std::vector<JumpTask>& tasks) {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("the program's path is unknown: " + ec.message());
  auto base = platform::known_folders().get(platform::KnownFolder::LocalAppData);
  if (!base) return std::unexpected(std::string("no data folder"));
  auto folder = *base / "applications";
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  return base::fs::write_file_atomically(folder / "korvel-desktop.desktop", desktop_entry(tasks, program));
}

}  // namespace

std::vector<JumpTask> jump_list_tasks() {
  std::vector<JumpTask> out;
  for (const auto& r : kRows) {
    if (r.action.empty()) {
      out.push_back({});
      continue;
    }
    const tray::TextId id = r.text == 255 ? (tray::workspace_visible() ? 35 : 34) : r.text;
    out.push_back({std::string(r.action), std::string(tray::localized_text(id))});
  }
  return out;
}

std::string desktop_entry(const std::vector<JumpTask>& tasks, const std::filesystem::path& program) {
  std::string actions, sections;
  int n = 0;
  for (const auto& t : tasks) {
    if (t.action.empty()) continue;  // desktop entries have no separators between actions
    const std::string key = "task" + std::to_string(++n);
    actions += key + ";";
    sections += "\n[Desktop Action " + key + "]\nName=" + entry_value(t.title) + "\nExec=" +
                exec_argument(program.string()) + " --korvel-action " + t.action + "\n";
  }
  return "[Desktop Entry]\nType=Application\nName=Korvel\nExec=" + exec_argument(program.string()) +
         "\nTerminal=false\nActions=" + actions + "\n" + sections;
}

struct JumpListWorker::Impl {
  Writer writer;
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t sent = 0, written = 0;
  bool stop = false;
  std::thread thread;

  void run() {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return stop || sent != written; });
      if (stop) return;
      const auto target = sent;  // every notice queued so far: one write
      lock.unlock();
      auto r = writer(jump_list_tasks());
      if (!r)
        base::log::warn(kLog, "jump list: not written: {}", r.error());
      else
        base::log::info(kLog, "jump list: written");
      lock.lock();
      written = target;
      cv.notify_all();
    }
  }
};

JumpListWorker::JumpListWorker(Writer writer) : impl_(std::make_unique<Impl>()) {
  impl_->writer = std::move(writer);
  impl_->thread = std::thread([this] { impl_->run(); });
}

JumpListWorker::~JumpListWorker() {
  {
    std::lock_guard lock(impl_->m);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  impl_->thread.join();
}

void JumpListWorker::notify() {
  {
    std::lock_guard lock(impl_->m);
    ++impl_->sent;
  }
  impl_->cv.notify_all();
}

void JumpListWorker::drain() {
  std::unique_lock lock(impl_->m);
  impl_->cv.wait(lock, [&] { return impl_->written == impl_->sent; });
}

void request_jump_list_refresh() {
  // Lives for the process; its thread ends with it.
  static JumpListWorker* worker = new JumpListWorker(&write_desktop_entry);
  worker->notify();
}

}  // namespace app_lib::windows_jump_list
