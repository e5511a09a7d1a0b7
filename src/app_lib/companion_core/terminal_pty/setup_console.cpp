#include "app_lib/companion_core/terminal_pty/setup_console.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/text.hpp"
#include "base/text/utf8.hpp"
#include "platform/host.hpp"
#include "platform/pty.hpp"
#include "shell/app.hpp"

namespace app_lib::companion_core::terminal_pty {

namespace pty = platform::pty;

// The console's window: its record in the shell, its owning process, the keyboard (the terminal's
// input) and the screen (everything the terminal has shown, read by a thread of its own).
class setup_terminal::ConsoleWindow {
 public:
  ConsoleWindow(shell::App app, std::int64_t handle) : app_(std::move(app)), handle_(handle) {}

  shell::App app_;
  const std::int64_t handle_;
  std::string label_ = fmt::format("{}{}", setup_console::kWindowLabelPrefix, handle_);
  std::atomic<std::uint32_t> pid_{0};
  std::weak_ptr<pty::PtyChild> process_;
  std::uint64_t listener_ = 0;

  std::mutex m_;
  bool gone_ = false;
  std::string screen_;
  std::optional<pty::PtyWriter> keyboard_;
  std::thread reader_;

  ~ConsoleWindow() {
    if (reader_.joinable()) reader_.detach();
  }

  bool alive() {
    std::lock_guard lock(m_);
    return !gone_;
  }
};

namespace setup_console {

namespace {

using setup_terminal::ConsoleWindow;

// What the screen keeps: the most recent output.
constexpr std::size_t kScreenLimit = 1 << 20;
constexpr double kDefaultWidth = 960;
constexpr double kDefaultHeight = 600;

struct WindowTable {
  std::mutex m;
  std::int64_t next = 1;
  std::map<std::int64_t, std::weak_ptr<ConsoleWindow>> windows;
};

WindowTable& window_table() {
  static auto* t = new WindowTable();  // process-wide, lives to the end of the program
  return *t;
}

std::shared_ptr<ConsoleWindow> find_window(std::int64_t hwnd) {
  if (hwnd == 0) return nullptr;
  auto& t = window_table();
  std::lock_guard lock(t.m);
  auto it = t.windows.find(hwnd);
  if (it == t.windows.end()) return nullptr;
  return it->second.lock();
}

// The record of a live console window.
std::optional<shell::WindowRecord> window_record(const std::shared_ptr<ConsoleWindow>& w) {
  if (!w || !w->alive()) return std::nullopt;
  return w->app_.window(w->label_);
}

// The window goes away: its record is closed and it owns nothing any more.
void window_gone(const std::shared_ptr<ConsoleWindow>& w) {
  {
    std::lock_guard lock(w->m_);
    if (w->gone_) return;
    w->gone_ = true;
    w->keyboard_.reset();
  }
  shell::App app = w->app_;
  app.unlisten(w->listener_);
  app.close_window(w->label_);
}

void read_screen(std::weak_ptr<ConsoleWindow> weak, pty::PtyReader reader) {
  std::vector<char> buffer(8192);
  for (;;) {
    auto n = reader.read(buffer);
    if (!n || *n == 0) break;
    auto w = weak.lock();
    if (!w) return;
    std::lock_guard lock(w->m_);
    w->screen_.append(buffer.data(), *n);
    if (w->screen_.size() > kScreenLimit) w->screen_.erase(0, w->screen_.size() - kScreenLimit);
  }
  if (auto w = weak.lock()) window_gone(w);
}

std::string random_suffix() {
  std::random_device device;
  return fmt::format("{:08x}", device());
}

bool write_file(const std::filesystem::path& path, std::string_view text, std::filesystem::perms perms) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::permissions(path, perms, ec);
  return !ec;
}

// Stages `text` beside "command.json" and renames it over it.
std::expected<void, std::string> publish_request(const std::filesystem::path& folder, const nlohmann::json& request) {
  std::string text;
  try {
    text = request.dump();
  } catch (...) {
    return std::unexpected(std::string("could not prepare the setup command"));
  }
  const auto staging = folder / fmt::format("{}.{}.staging", kCommandFile, random_suffix());
  if (!write_file(staging, text, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)) {
    std::error_code ec;
    std::filesystem::remove(staging, ec);
    return std::unexpected(std::string("could not stage the setup command"));
  }
  std::error_code ec;
  std::filesystem::rename(staging, folder / kCommandFile, ec);
  if (ec) {
    std::filesystem::remove(staging, ec);
    return std::unexpected(std::string("could not publish the setup command"));
  }
  return {};
}

double overlap(const shell::Rect& a, const shell::Rect& b) {
  const double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  if (w <= 0 || h <= 0) return 0;
  return w * h;
}

std::int32_t to_pixel(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

}  // namespace

// ---- the console script

std::string_view console_script() {
  static constexpr std::string_view kScript = R"sh(# Korvel setup console. Arguments: the session folder, the session id, the window handle.
folder=$1
current=$2
hwnd=$3
first=1

# write_status STATE SUBMITTED [EXIT_CODE] [ERROR]: staged, then renamed over status.json.
write_status() {
  printf '{"session_id":"%s","state":"%s","hwnd":%s,"submitted":%s,"exit_code":%s,"error":%s}\n' \
    "$current" "$1" "${hwnd:-0}" "$2" "${3:-null}" "${4:-null}" >"$folder/status.json.next" 2>/dev/null &&
    mv -f "$folder/status.json.next" "$folder/status.json" 2>/dev/null
}

valid_id() {
  case $1 in '' | *[!A-Za-z0-9_-]*) return 1 ;; esac
  [ "${#1}" -le 128 ]
}

case $hwnd in '' | 0 | *[!0-9]*)
  hwnd=0
  write_status error false null '"the console window is unavailable"'
  exit 1
  ;;
esac

while [ -d "$folder" ]; do
  if [ ! -f "$folder/command.json" ]; then
    sleep 0.15
    continue
  fi
  LC_ALL=C awk -f "$folder/read_request.awk" "$folder/command.json" >"$folder/request.txt" 2>/dev/null ||
    printf 'invalid\n\nbad\n\n' >"$folder/request.txt"
  rm -f "$folder/command.json"
  kind=
  sid=
  ok=
  cmd=
  {
    IFS= read -r kind
    IFS= read -r sid
    IFS= read -r ok
    IFS= read -r cmd
  } <"$folder/request.txt"
  rm -f "$folder/request.txt"

  if [ "$kind" = close ]; then
    printf '\n%s\n' "Setup finished. Press Enter to close this terminal."
    IFS= read -r answer
    exit 0
  fi

  accepted=1
  if valid_id "$sid"; then
    if [ "$first" = 1 ] && [ "$sid" != "$current" ]; then accepted=0; else current=$sid; fi
  else
    accepted=0
  fi
  [ "$ok" = ok ] || accepted=0
  case $cmd in *[![:space:]]*) ;; *) accepted=0 ;; esac
  if [ "$accepted" = 0 ]; then
    write_status error false null '"the setup request was refused"'
    continue
  fi
  first=0

  printf '\n%s\n%s\n\n' "Korvel setup [$current]" "PS> $cmd"
  write_status ready false
  printf '%s' "Press Enter to run this command. "
  if ! IFS= read -r answer; then exit 0; fi
  if [ -n "$answer" ]; then
    printf '%s\n' "Nothing ran. Return to Korvel to prepare the command again."
    write_status error false null '"the confirmation was altered"'
    continue
  fi
  write_status submitted true
  "${SHELL:-/bin/sh}" -lc "$cmd"
  code=$?
  if [ "$code" = 0 ]; then
    write_status completed true 0
  else
    write_status error true "$code" '"the setup command failed"'
  fi
done
)sh";
  return kScript;
}

std::string_view request_reader() {
  // Reads the JSON object of one request (run with LC_ALL=C, so strings are bytes) and prints
  // four lines: "close" or "request" (or "invalid"), the session id, "ok" when the command is a
  // text of 1 to 16384 characters without CR, LF or NUL (else "bad"), and the command.
  static constexpr std::string_view kReader = R"awk(BEGIN {
  special = "[\"\\\\]"
  ctl = "[" sprintf("%c", 1) "-" sprintf("%c", 31) "]"
  cont = "[" sprintf("%c", 128) "-" sprintf("%c", 191) "]"
}
{ text = text $0 "\n" }
function ws() {
  while (pos <= n && index(" \t\r\n", substr(text, pos, 1)) > 0) pos++
}
function hexval(h,   i, v, c) {
  if (length(h) != 4) return -1
  v = 0
  for (i = 1; i <= 4; i++) {
    c = index("0123456789abcdef", tolower(substr(h, i, 1)))
    if (c == 0) return -1
    v = v * 16 + c - 1
  }
  return v
}
function utf8(cp) {
  if (cp < 128) return sprintf("%c", cp)
  if (cp < 2048) return sprintf("%c%c", 192 + int(cp / 64), 128 + cp % 64)
  if (cp < 65536) return sprintf("%c%c%c", 224 + int(cp / 4096), 128 + int(cp / 64) % 64, 128 + cp % 64)
  return sprintf("%c%c%c%c", 240 + int(cp / 262144), 128 + int(cp / 4096) % 64, 128 + int(cp / 64) % 64, 128 + cp % 64)
}
function parse_string(   rest, m, run, c, e, cp, lo) {
  pos++
  sval = ""
  sctl = 0
  rest = substr(text, pos)
  while (1) {
    m = match(rest, special)
    if (m == 0) { fail = 1; return }
    run = substr(rest, 1, m - 1)
    if (match(run, ctl)) { fail = 1; return }
    sval = sval run
    c = substr(rest, m, 1)
    pos += m
    if (c == "\"") return
    e = substr(text, pos, 1)
    pos++
    if (e == "\"" || e == "\\" || e == "/") sval = sval e
    else if (e == "b") sval = sval sprintf("%c", 8)
    else if (e == "f") sval = sval sprintf("%c", 12)
    else if (e == "t") sval = sval sprintf("%c", 9)
    else if (e == "n" || e == "r") sctl = 1
    else if (e == "u") {
      cp = hexval(substr(text, pos, 4))
      if (cp < 0) { fail = 1; return }
      pos += 4
      if (cp >= 55296 && cp <= 56319) {
        if (substr(text, pos, 2) != "\\u") { fail = 1; return }
        lo = hexval(substr(text, pos + 2, 4))
        if (lo < 56320 || lo > 57343) { fail = 1; return }
        pos += 6
        cp = 65536 + (cp - 55296) * 1024 + (lo - 56320)
      } else if (cp >= 56320 && cp <= 57343) { fail = 1; return }
      if (cp == 0 || cp == 10 || cp == 13) sctl = 1
      else sval = sval utf8(cp)
    } else { fail = 1; return }
    rest = substr(text, pos)
  }
}
END {
  n = length(text)
  pos = 1
  fail = 0
  closing = 0
  sid = ""
  cmd = ""
  cmd_ok = 0
  ws()
  if (substr(text, pos, 1) != "{") fail = 1
  pos++
  ws()
  if (!fail && substr(text, pos, 1) == "}") pos++
  else while (!fail) {
    ws()
    if (substr(text, pos, 1) != "\"") { fail = 1; break }
    parse_string()
    if (fail) break
    key = sctl ? "" : sval  # a key holding a line break or NUL is none of ours
    ws()
    if (substr(text, pos, 1) != ":") { fail = 1; break }
    pos++
    ws()
    c = substr(text, pos, 1)
    if (c == "\"") {
      parse_string()
      if (fail) break
      if (key == "session_id") sid = sctl ? "" : sval
      if (key == "command") { cmd = sval; cmd_ok = !sctl }
    } else {
      if (substr(text, pos, 4) == "true") { pos += 4; if (key == "close") closing = 1 }
      else if (substr(text, pos, 5) == "false") pos += 5
      else if (substr(text, pos, 4) == "null") pos += 4
      else if (match(substr(text, pos), /^-?[0-9][0-9.eE+-]*/)) pos += RLENGTH
      else { fail = 1; break }
      if (key == "session_id") sid = ""
      if (key == "command") { cmd = ""; cmd_ok = 0 }
    }
    ws()
    c = substr(text, pos, 1)
    pos++
    if (c == "}") break
    if (c != ",") { fail = 1; break }
  }
  if (!fail) { ws(); if (pos <= n) fail = 1 }
  if (fail) { print "invalid"; print ""; print "bad"; print ""; exit 0 }
  if (cmd_ok) {
    copy = cmd
    chars = length(cmd) - gsub(cont, "", copy)
    if (chars < 1 || chars > 16384) cmd_ok = 0
  }
  print (closing ? "close" : "request")
  print sid
  print (cmd_ok ? "ok" : "bad")
  print (cmd_ok ? cmd : "")
}
)awk";
  return kReader;
}

// ---- the files

std::optional<ConsoleStatus> read_console_status(const std::filesystem::path& folder, std::string_view session_id) {
  const auto path = folder / kStatusFile;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxStatusBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxStatusBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return parse_console_status(text, session_id);
}

std::optional<ConsoleStatus> parse_console_status(std::string_view text, std::string_view session_id) {
  if (text.size() > kMaxStatusBytes) return std::nullopt;
  const auto value = base::json::parse_outside_or_discarded(text);
  if (!value.is_object()) return std::nullopt;
  try {
    ConsoleStatus status;
    status.session_id = value.at("session_id").get<std::string>();
    status.state = value.at("state").get<std::string>();
    const auto& hwnd = value.at("hwnd");
    if (!hwnd.is_number_integer()) return std::nullopt;
    status.hwnd = hwnd.get<std::int64_t>();
    status.submitted = value.at("submitted").get<bool>();
    if (status.session_id != session_id || status.hwnd == 0) return std::nullopt;
    return status;
  } catch (...) {
    return std::nullopt;
  }
}

std::expected<void, std::string> send_console_command(const std::filesystem::path& folder, std::string_view session_id,
                                                      std::string_view command) {
  nlohmann::json request;
  request["session_id"] = std::string(session_id);
  request["command"] = std::string(command);
  return publish_request(folder, request);
}

std::expected<void, std::string> send_console_close(const std::filesystem::path& folder) {
  return publish_request(folder, nlohmann::json{{"close", true}});
}

// ---- launching

std::expected<setup_terminal::SetupTerminalSession, std::string> launch_setup_console(
    const shell::App& app, const std::expected<std::filesystem::path, std::string>& local_data,
    const LaunchRequest& request, std::string_view path_value) {
  namespace fs = std::filesystem;
  if (!local_data || local_data->empty() || !local_data->is_absolute())
    return std::unexpected(std::string("local setup directory is unavailable"));
  const fs::path root = *local_data / kSetupFolder;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(std::string("could not create the setup directory"));
  const fs::path folder = root / fmt::format("{}-{}", request.session_id, random_suffix());
  if (::mkdir(folder.c_str(), 0700) != 0) return std::unexpected(std::string("could not create the setup directory"));

  setup_terminal::SetupTerminalSession session;
  session.session_id = request.session_id;
  session.runtime = request.runtime;
  session.action = request.action;
  session.folder = folder;  // from here on, dropping the session removes the folder

  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  if (!write_file(folder / kScriptFile, console_script(), owner_only) ||
      !write_file(folder / kRequestReaderFile, request_reader(), owner_only))
    return std::unexpected(std::string("could not prepare the setup terminal"));

  // The window first: the script needs its handle.
  auto& table = window_table();
  std::shared_ptr<ConsoleWindow> window;
  {
    std::lock_guard lock(table.m);
    window = std::make_shared<ConsoleWindow>(app, table.next++);
    table.windows[window->handle_] = window;
  }
  shell::WindowOptions options;
  options.label = window->label_;
  options.url = shell::WebviewUrl::external("about:blank");
  options.title = std::string(kWindowTitle);
  options.size = {kDefaultWidth, kDefaultHeight};
  options.focused = false;
  shell::App handle = app;
  if (!handle.create_window(options)) {
    std::lock_guard lock(window->m_);
    window->gone_ = true;
    return std::unexpected(std::string("could not prepare the setup terminal"));
  }
  session.console.window = window;

  auto console = setup_terminal::start_setup_console(
      {"/bin/sh", (folder / kScriptFile).string(), folder.string(), request.session_id, std::to_string(window->handle_)},
      path_value, platform::host::user_profile());
  if (!console) {
    if (console.error().find("null character") != std::string::npos) return std::unexpected(std::move(console.error()));
    return std::unexpected(std::string("could not start the setup console process"));
  }
  session.console.process_id = console->process_id;
  session.console.process = console->process;
  session.console.terminal = console->terminal;
  window->pid_ = console->process_id;
  window->process_ = console->process;

  auto reader = console->terminal->reader();
  auto keyboard = console->terminal->take_writer();
  if (!reader || !keyboard) return std::unexpected(std::string("could not start the setup console process"));
  {
    std::lock_guard lock(window->m_);
    window->keyboard_.emplace(std::move(*keyboard));
  }
  // Closing the console window ends the console.
  std::weak_ptr<ConsoleWindow> weak = window;
  window->listener_ = handle.on_window_event([weak](shell::App&, const shell::WindowEvent& event) {
    if (event.kind != shell::WindowEvent::Kind::Destroyed) return;
    auto w = weak.lock();
    if (!w || event.label != w->label_) return;
    if (auto process = w->process_.lock()) (void)process->kill();
  });
  try {
    window->reader_ = std::thread(read_screen, weak, std::move(*reader));
  } catch (...) {
    return std::unexpected(std::string("could not start the setup console process"));
  }
  return session;
}

// ---- console windows

std::uint32_t window_owner_pid(std::int64_t hwnd) {
  auto w = find_window(hwnd);
  if (!window_record(w)) return 0;
  return w->pid_.load();
}

std::string window_id_of(std::uint32_t pid, std::int64_t hwnd) { return fmt::format("{}:{}", pid, hwnd); }

std::expected<WindowPlacement, std::string> window_placement(const shell::App& app, std::int64_t hwnd) {
  auto w = find_window(hwnd);
  auto record = window_record(w);
  if (!record) return std::unexpected(std::string(kWindowGone));
  const shell::Rect rect{record->position.x, record->position.y, record->size.width, record->size.height};
  const auto displays = app.displays();
  const shell::Display* best = nullptr;
  double best_area = 0;
  for (const auto& d : displays) {
    const double area = overlap(rect, d.bounds);
    if (area > 0 && area >= best_area) {
      best = &d;
      best_area = area;
    }
  }
  if (!best) return std::unexpected(std::string(kDisplayGone));
  const double scale = best->scale_factor < 1 ? 1 : best->scale_factor;
  WindowPlacement placement;
  placement.window_id = window_id_of(w->pid_.load(), hwnd);
  placement.display_id = best->id;
  placement.x = rect.x / scale;
  placement.y = rect.y / scale;
  placement.width = rect.width / scale;
  placement.height = rect.height / scale;
  return placement;
}

bool is_foreground_window(const shell::App& app, std::int64_t hwnd) {
  (void)app;
  auto record = window_record(find_window(hwnd));
  return record && record->focused;
}

std::expected<void, std::string> focus_setup_terminal(const shell::App& app, std::int64_t hwnd) {
  auto w = find_window(hwnd);
  if (!window_record(w)) return std::unexpected(std::string(kNoFocus));
  shell::App handle = app;
  if (!handle.set_focus(w->label_) || !is_foreground_window(app, hwnd)) return std::unexpected(std::string(kNoFocus));
  return {};
}

std::expected<void, std::string> center_window_on_display(const shell::App& app, std::string_view window_id,
                                                          std::uint32_t screen_id) {
  const auto displays = app.displays();
  auto display = std::find_if(displays.begin(), displays.end(), [&](const auto& d) { return d.id == screen_id; });
  if (display == displays.end()) return std::unexpected(fmt::format("unknown screen_id: {}", screen_id));

  // The console windows are the desktop window list this program can see.
  std::shared_ptr<ConsoleWindow> found;
  {
    auto& t = window_table();
    std::lock_guard lock(t.m);
    for (const auto& [hwnd, weak] : t.windows) {
      auto w = weak.lock();
      if (w && window_id_of(w->pid_.load(), hwnd) == window_id) {
        found = std::move(w);
        break;
      }
    }
  }
  auto record = window_record(found);
  if (!record) return std::unexpected(std::string("window_id not found in current desktop state"));

  const shell::Rect& area = display->work_area;
  // The window keeps its size (at least 120 by 80, at most the work area), centred.
  const double fitted_w = std::min(std::max(record->size.width, 120.0), area.width);
  const double fitted_h = std::min(std::max(record->size.height, 80.0), area.height);
  const double x = area.x + (area.width - fitted_w) * 0.5;
  const double y = area.y + (area.height - fitted_h) * 0.5;

  const std::int32_t left = to_pixel(x), top = to_pixel(y);
  const std::int32_t right = to_pixel(x + fitted_w), bottom = to_pixel(y + fitted_h);
  shell::App handle = app;
  const bool moved = handle.update_window(found->label_, [&](shell::WindowRecord& r) {
    r.minimized = false;
    r.maximized = false;
    r.position = {static_cast<double>(left), static_cast<double>(top)};
    r.size = {static_cast<double>(right) - left, static_cast<double>(bottom) - top};
  });
  if (!moved || !window_record(found))
    return std::unexpected(fmt::format("window {} was moved but can no longer be identified", window_id));
  return {};
}

std::optional<std::string> read_terminal_window(std::int64_t hwnd) {
  auto w = find_window(hwnd);
  if (!window_record(w)) return std::nullopt;
  std::lock_guard lock(w->m_);
  return base::text::decode_utf8_lossy(w->screen_);
}

std::expected<void, std::string> type_into_console(std::int64_t hwnd, std::string_view keys) {
  auto w = find_window(hwnd);
  if (!window_record(w)) return std::unexpected(std::string(kWindowGone));
  std::lock_guard lock(w->m_);
  if (!w->keyboard_) return std::unexpected(std::string(kWindowGone));
  return w->keyboard_->write_all(keys);
}

std::optional<std::string> prompt_text(std::string_view console_text, std::string_view session_id) {
  const std::string marker = fmt::format("{}{}]", kMarkerPrefix, session_id);
  // The text without line breaks, and where each of its characters came from.
  std::string flat;
  std::vector<std::size_t> origin;
  flat.reserve(console_text.size());
  origin.reserve(console_text.size());
  for (std::size_t i = 0; i < console_text.size(); ++i) {
    if (console_text[i] == '\r' || console_text[i] == '\n') continue;
    flat.push_back(console_text[i]);
    origin.push_back(i);
  }
  const auto at = flat.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t end = origin[at + marker.size() - 1] + 1;
  return std::string(console_text.substr(end));
}

}  // namespace setup_console

void setup_terminal::close_console_window(const std::shared_ptr<ConsoleWindow>& window) {
  if (!window) return;
  setup_console::window_gone(window);
  if (window->reader_.joinable()) {
    if (window->reader_.get_id() == std::this_thread::get_id()) window->reader_.detach();
    else window->reader_.join();
  }
  auto& t = setup_console::window_table();
  std::lock_guard lock(t.m);
  t.windows.erase(window->handle_);
}

}  // namespace app_lib::companion_core::terminal_pty
