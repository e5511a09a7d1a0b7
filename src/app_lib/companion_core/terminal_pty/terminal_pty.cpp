#include "app_lib/companion_core/terminal_pty/terminal_pty.hpp"

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "platform/pty.hpp"
#include "shell/app.hpp"

namespace app_lib::companion_core::terminal_pty {

namespace {

namespace pty = platform::pty;

constexpr std::string_view kNotRunning = "Terminal session is not running";
constexpr std::uint16_t kDefaultRows = 24;
constexpr std::uint16_t kDefaultCols = 80;

// Writes to one session are serialised here rather than under the table's lock, so a child that
// stops reading its input cannot hold up every other terminal operation (stopping included).
struct WriterSlot {
  std::mutex mutex;
  pty::PtyWriter writer;
  explicit WriterSlot(pty::PtyWriter w) : writer(std::move(w)) {}
};

struct TerminalSessionEntry {
  std::string instance_id;
  std::string cwd;
  std::string command;
  std::unique_ptr<pty::PtyMaster> master;
  std::shared_ptr<WriterSlot> writer;
  std::unique_ptr<pty::PtyChild> child;
};

}  // namespace

struct TerminalPty::Table {
  std::mutex mutex;
  std::map<std::string, TerminalSessionEntry, std::less<>> sessions;

  // Reader and clean-up threads still running.
  std::mutex threads_mutex;
  std::condition_variable threads_done;
  std::size_t threads = 0;
};

namespace {

using Table = TerminalPty::Table;

TerminalSession session_record(std::string_view id, std::string_view status, std::string cwd, std::string command) {
  return TerminalSession{std::string(id), std::string(status), std::move(cwd), std::move(command)};
}

// Events go to every window; a failure to send one is ignored.
void send(const shell::App& app, std::string_view event, const nlohmann::ordered_json& payload) {
  try {
    shell::App handle = app;
    (void)handle.emit(event, payload);
  } catch (...) {
  }
}

void send_status(const shell::App& app, const TerminalSession& session) {
  send(app, "terminal_status", lib::to_json(session));
}

void send_output(const shell::App& app, std::string_view id, std::string text) {
  nlohmann::ordered_json payload;
  payload["session_id"] = id;
  payload["chunk"] = std::move(text);
  send(app, "terminal_output", payload);
}

// Starts a thread counted in the table's bookkeeping; false when the system refused it.
template <class F>
bool start_thread(const std::shared_ptr<Table>& table, F fn, bool detach = true, std::thread* joinable = nullptr) {
  {
    std::lock_guard lock(table->threads_mutex);
    ++table->threads;
  }
  auto finish = [table] {
    std::lock_guard lock(table->threads_mutex);
    --table->threads;
    table->threads_done.notify_all();
  };
  try {
    std::thread t([fn = std::move(fn), finish]() mutable {
      try {
        fn();
      } catch (...) {
      }
      finish();
    });
    if (detach) t.detach();
    else *joinable = std::move(t);
    return true;
  } catch (...) {
    finish();
    return false;
  }
}

// Releases an entry: writer and pseudo terminal (readers see the end of the output), then the
// child. A child that has not ended is released on a thread of its own, so no caller waits for
// a process that will not die.
void release_entry(const std::shared_ptr<Table>& table, TerminalSessionEntry entry) {
  entry.writer.reset();
  entry.master.reset();
  if (!entry.child) return;
  auto exited = entry.child->try_wait();
  if (exited && *exited) {
    entry.child.reset();
    return;
  }
  auto child = std::shared_ptr<pty::PtyChild>(std::move(entry.child));
  if (!start_thread(table, [child]() mutable { child.reset(); })) child.reset();
}

std::optional<TerminalSessionEntry> take_session(Table& table, std::string_view id,
                                                 std::optional<std::string_view> instance) {
  std::lock_guard lock(table.mutex);
  auto it = table.sessions.find(id);
  if (it == table.sessions.end()) return std::nullopt;
  if (instance && it->second.instance_id != *instance) return std::nullopt;
  TerminalSessionEntry entry = std::move(it->second);
  table.sessions.erase(it);
  return entry;
}

bool is_current(Table& table, std::string_view id, std::string_view instance) {
  std::lock_guard lock(table.mutex);
  auto it = table.sessions.find(id);
  return it != table.sessions.end() && it->second.instance_id == instance;
}

// Length (0 to 3) of a sequence at the end of `bytes` that is well-formed UTF-8 so far but not
// finished: it is kept for the next read, so a character split between reads arrives whole.
std::size_t unfinished_tail(std::string_view bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t k = 1; k <= 3 && k <= size; ++k) {
    const auto lead = static_cast<unsigned char>(bytes[size - k]);
    if ((lead & 0xC0) == 0x80) continue;
    const std::size_t need = (lead >= 0xC2 && lead <= 0xDF)   ? 2
                             : (lead >= 0xE0 && lead <= 0xEF) ? 3
                             : (lead >= 0xF0 && lead <= 0xF4) ? 4
                                                              : 0;
    if (need <= k) return 0;
    if (k >= 2) {
      const auto second = static_cast<unsigned char>(bytes[size - k + 1]);
      unsigned char lo = 0x80, hi = 0xBF;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
      if (second < lo || second > hi) return 0;
    }
    return k;
  }
  return 0;
}

// `announced` is ready once the session's "running" status has gone out: no output, error or
// exit of a quick child may reach the pages before it.
void run_reader(shell::App app, std::shared_ptr<Table> table, std::string id, std::string instance,
                pty::PtyReader reader, std::shared_future<void> announced) {
  announced.wait();
  std::vector<char> buffer(kReadChunk);
  std::string pending;
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) {
      if (!is_current(*table, id, instance)) return;
      if (!pending.empty()) send_output(app, id, base::text::decode_utf8_lossy(std::exchange(pending, {})));
      nlohmann::ordered_json payload;
      payload["session_id"] = id;
      payload["error"] = "Failed reading PTY: " + n.error();
      send(app, "terminal_error", payload);
      break;
    }
    if (*n == 0) break;
    if (!is_current(*table, id, instance)) return;
    pending.append(buffer.data(), *n);
    const std::size_t complete = pending.size() - unfinished_tail(pending);
    if (complete == 0) continue;
    std::string text = base::text::decode_utf8_lossy(std::string_view(pending).substr(0, complete));
    pending.erase(0, complete);
    send_output(app, id, std::move(text));
  }

  auto entry = take_session(*table, id, instance);
  if (!entry) return;
  if (!pending.empty()) send_output(app, id, base::text::decode_utf8_lossy(pending));
  nlohmann::ordered_json exit_code = nullptr;
  if (auto code = entry->child->wait()) exit_code = static_cast<std::int32_t>(*code);
  release_entry(table, std::move(*entry));
  nlohmann::ordered_json payload;
  payload["session_id"] = id;
  payload["exit_code"] = std::move(exit_code);
  send(app, "terminal_exit", payload);
}

// Waits up to 2 s for a killed child, then releases the session.
void reap_session(const std::shared_ptr<Table>& table, TerminalSessionEntry entry) {
  (void)entry.child->wait_for(kReapWait);
  release_entry(table, std::move(entry));
}

std::optional<std::string> shell_variable() {
  const char* value = std::getenv("SHELL");
  if (value == nullptr || *value == '\0' || !base::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool contains_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (base::text::is_white_space(base::text::next_code_point(text, pos))) return true;
  return false;
}

std::expected<std::string, std::string> fresh_instance_id() {
  try {
    boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

TerminalPty::TerminalPty() : table_(std::make_shared<Table>()) {}
TerminalPty::~TerminalPty() = default;

bool TerminalPty::wait_for_threads(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(table_->threads_mutex);
  return table_->threads_done.wait_for(lock, timeout, [&] { return table_->threads == 0; });
}

std::expected<TerminalSession, std::string> create_session(const shell::App& app, const TerminalPty& sessions,
                                                           const TerminalCreateRequest& request) {
  const auto& table = sessions.table();

  std::string cwd;
  if (request.cwd && !base::text::trim_white_space(*request.cwd).empty()) {
    cwd = *request.cwd;
  } else {
    std::error_code ec;
    auto current = std::filesystem::current_path(ec);
    if (ec) return std::unexpected("Failed to resolve current directory: " + base::process::os_error_text(ec.value()));
    cwd = base::text::decode_utf8_lossy(current.native());
  }
  std::string command;
  if (request.command && !base::text::trim_white_space(*request.command).empty()) {
    command = *request.command;
  } else {
    command = shell_variable().value_or(std::string(kFallbackShell));
  }

  std::unique_lock lock(table->mutex);
  if (auto it = table->sessions.find(request.session_id); it != table->sessions.end())
    return session_record(request.session_id, kStatusRunning, it->second.cwd, it->second.command);

  pty::PtySize size;
  size.rows = std::max<std::uint16_t>(request.rows.value_or(kDefaultRows), 1);
  size.cols = std::max<std::uint16_t>(request.cols.value_or(kDefaultCols), 1);
  auto pair = pty::open_pty(size);
  if (!pair) return std::unexpected("Failed to open PTY: " + pair.error());

  const std::string trimmed(base::text::trim_white_space(command));
  pty::PtyCommand spec;
  if (contains_white_space(trimmed))
    spec.argv = {shell_variable().value_or(std::string(kFallbackShell)), "-lc", trimmed};
  else
    spec.argv = {trimmed};
  spec.cwd = std::filesystem::path(cwd);
  spec.env["TERM"] = "xterm-256color";

  std::expected<pty::PtyChild, std::string> child = std::unexpected(std::string());
  {
    pty::PtyClient client = std::move(pair->client);  // released after the spawn in every case
    child = client.spawn(spec);
  }
  if (!child) return std::unexpected("Failed to start terminal command: " + child.error());

  auto reader = pair->master.reader();
  if (!reader) return std::unexpected("Failed to attach PTY reader: " + reader.error());
  auto writer = pair->master.take_writer();
  if (!writer) return std::unexpected("Failed to attach PTY writer: " + writer.error());
  auto instance = fresh_instance_id();
  if (!instance) return std::unexpected("Failed to start terminal session: " + instance.error());

  TerminalSessionEntry entry;
  entry.instance_id = std::move(*instance);
  entry.cwd = cwd;
  entry.command = command;
  entry.master = std::make_unique<pty::PtyMaster>(std::move(pair->master));
  entry.writer = std::make_shared<WriterSlot>(std::move(*writer));
  entry.child = std::make_unique<pty::PtyChild>(std::move(*child));
  auto [it, inserted] = table->sessions.insert_or_assign(request.session_id, std::move(entry));
  const std::string instance_id = it->second.instance_id;
  lock.unlock();

  // Dropped without a value (on a throw below), it still releases the reader.
  auto announce = std::make_unique<std::promise<void>>();
  const bool started = start_thread(table, [app, table, id = request.session_id, instance_id,
                                            reader = std::move(*reader),
                                            announced = announce->get_future().share()]() mutable {
    run_reader(std::move(app), std::move(table), std::move(id), std::move(instance_id), std::move(reader),
               std::move(announced));
  });
  if (!started) {
    if (auto taken = take_session(*table, request.session_id, instance_id)) {
      (void)taken->child->kill();
      release_entry(table, std::move(*taken));
    }
    return std::unexpected(std::string("Failed to start terminal session: the reader thread could not be created"));
  }

  TerminalSession session = session_record(request.session_id, kStatusRunning, cwd, command);
  send_status(app, session);
  announce->set_value();
  return session;
}

std::expected<void, std::string> write_input(const TerminalPty& sessions, std::string_view session_id,
                                             std::string_view data) {
  std::shared_ptr<WriterSlot> slot;
  {
    std::lock_guard lock(sessions.table()->mutex);
    auto it = sessions.table()->sessions.find(session_id);
    if (it == sessions.table()->sessions.end()) return std::unexpected(std::string(kNotRunning));
    slot = it->second.writer;
  }
  std::lock_guard write_lock(slot->mutex);
  if (auto written = slot->writer.write_all(data); !written)
    return std::unexpected("Failed writing to PTY: " + written.error());
  return {};
}

std::expected<void, std::string> interrupt_session(const TerminalPty& sessions, std::string_view session_id) {
  std::shared_ptr<WriterSlot> slot;
  {
    std::lock_guard lock(sessions.table()->mutex);
    auto it = sessions.table()->sessions.find(session_id);
    if (it == sessions.table()->sessions.end()) return {};
    slot = it->second.writer;
  }
  std::lock_guard write_lock(slot->mutex);
  if (auto written = slot->writer.write_all(std::string_view("\x03", 1)); !written)
    return std::unexpected("Failed writing to PTY: " + written.error());
  return {};
}

std::expected<void, std::string> resize_session(const TerminalPty& sessions, std::string_view session_id,
                                                std::uint16_t rows, std::uint16_t cols) {
  std::lock_guard lock(sessions.table()->mutex);
  auto it = sessions.table()->sessions.find(session_id);
  if (it == sessions.table()->sessions.end()) return std::unexpected(std::string(kNotRunning));
  pty::PtySize size;
  size.rows = std::max<std::uint16_t>(rows, 1);
  size.cols = std::max<std::uint16_t>(cols, 1);
  if (auto resized = it->second.master->resize(size); !resized)
    return std::unexpected("Failed resizing PTY: " + resized.error());
  return {};
}

std::expected<TerminalSession, std::string> session_status(const TerminalPty& sessions, std::string_view session_id) {
  std::lock_guard lock(sessions.table()->mutex);
  auto it = sessions.table()->sessions.find(session_id);
  if (it == sessions.table()->sessions.end()) return session_record(session_id, kStatusStopped, {}, {});
  return session_record(session_id, kStatusRunning, it->second.cwd, it->second.command);
}

std::expected<void, std::string> stop_session(const shell::App& app, const TerminalPty& sessions,
                                              std::string_view session_id) {
  const auto& table = sessions.table();
  auto entry = take_session(*table, session_id, std::nullopt);
  if (!entry) return {};
  (void)entry->child->kill();
  send_status(app, session_record(session_id, kStatusStopped, entry->cwd, entry->command));
  auto shared = std::make_shared<TerminalSessionEntry>(std::move(*entry));
  if (!start_thread(table, [table, shared] { reap_session(table, std::move(*shared)); }))
    reap_session(table, std::move(*shared));
  return {};
}

std::expected<TerminalSession, std::string> restart_session(const shell::App& app, const TerminalPty& sessions,
                                                            const TerminalCreateRequest& request) {
  (void)stop_session(app, sessions, request.session_id);
  return create_session(app, sessions, request);
}

std::expected<std::size_t, std::string> stop_all_sessions(const shell::App& app, const TerminalPty& sessions) {
  const auto& table = sessions.table();
  std::map<std::string, TerminalSessionEntry, std::less<>> taken;
  {
    std::lock_guard lock(table->mutex);
    taken.swap(table->sessions);
  }
  const std::size_t count = taken.size();
  std::vector<std::thread> reapers;
  for (auto& [id, entry] : taken) {
    (void)entry.child->kill();
    send_status(app, session_record(id, kStatusStopped, entry.cwd, entry.command));
    auto shared = std::make_shared<TerminalSessionEntry>(std::move(entry));
    std::thread reaper;
    if (start_thread(table, [table, shared] { reap_session(table, std::move(*shared)); }, false, &reaper))
      reapers.push_back(std::move(reaper));
    else
      reap_session(table, std::move(*shared));
  }
  for (auto& reaper : reapers) reaper.join();
  return count;
}

}  // namespace app_lib::companion_core::terminal_pty
