#include "session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <xcb/xcb.h>

#include "platform/desktop/x11.hpp"
#include "platform/desktop/xcb_reply.hpp"

extern char** environ;

namespace desktop_session {

namespace {

using namespace std::chrono_literals;

// Whether the window manager takes a window mapped now into its window list within `wait`.
// Openbox publishes its (empty) list before it manages new windows, and a window mapped in
// between is never managed: the session is ready once a probe window is listed.
bool manages_a_new_window(const std::string& display, std::chrono::milliseconds wait) {
  using platform::desktop::Reply;
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return false;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  static constexpr char kList[] = "_NET_CLIENT_LIST";
  Reply<xcb_intern_atom_reply_t> atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kList - 1, kList), nullptr));
  const xcb_window_t probe = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  static constexpr char kTitle[] = "korvel-session-probe";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, probe, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof kTitle - 1, kTitle);
  xcb_map_window(c, probe);
  xcb_flush(c);
  const auto listed = [&] {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c, xcb_get_property(c, 0, screen->root, atom ? atom->atom : XCB_NONE, XCB_ATOM_WINDOW, 0, 1 << 16), nullptr));
    if (!r) return false;
    const auto* w = static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
    const int n = xcb_get_property_value_length(r.get()) / 4;
    return std::find(w, w + n, probe) != w + n;
  };
  bool managed = false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!(managed = listed()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  xcb_destroy_window(c, probe);
  xcb_flush(c);
  // The probe leaves the list before any test reads it.
  const auto gone_by = std::chrono::steady_clock::now() + 5s;
  while (managed && listed() && std::chrono::steady_clock::now() < gone_by) std::this_thread::sleep_for(20ms);
  xcb_disconnect(c);
  return managed;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto colon = dirs.find(':', start);
    auto dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

// Reads one line from `fd` within `wait`; none on end of file or time-out.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds wait) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

constexpr const char* kAtSpiLauncher = "/usr/libexec/at-spi-bus-launcher";

// Runs a shell command line; its standard output.
std::string command_output(const std::string& line) {
  std::string out;
  if (FILE* p = ::popen(line.c_str(), "r")) {
    char buffer[4096];
    while (auto n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace

std::expected<pid_t, std::string> Session::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                                 int fd3, int stdout_fd) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t group = group_;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(devnull);
    return std::unexpected(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::setpgid(0, group);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(devnull, 0);
    ::dup2(stdout_fd >= 0 ? stdout_fd : devnull, 1);
    if (std::getenv("KORVEL_DESKTOP_VERBOSE") == nullptr) ::dup2(devnull, 2);
    if (fd3 >= 0) {
      ::dup2(fd3, 3);
    }
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(devnull);
  if (group_ == 0) group_ = pid;
  ::setpgid(pid, group_);
  children_.push_back(pid);
  return pid;
}

std::vector<std::string> Session::environment() const {
  std::vector<std::string> env{
      "DISPLAY=" + display_,
      "DBUS_SESSION_BUS_ADDRESS=" + bus_,
      "HOME=" + home_.string(),
      "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
      "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
      "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
      "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
      "GSETTINGS_BACKEND=memory",
      "LANG=C.UTF-8",
  };
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  return env;
}

std::expected<std::unique_ptr<Session>, std::string> Session::start(const std::string& screen) {
  for (const char* program : {"Xvfb", "openbox", "dbus-daemon"}) {
    if (!on_path(program)) return std::unexpected(std::string(program) + " is not installed (scripts/setup installs it)");
  }
  if (::access(kAtSpiLauncher, X_OK) != 0) return std::unexpected(std::string("at-spi2-core is not installed (scripts/setup installs it)"));
  std::unique_ptr<Session> s(new Session());
  char folder[] = "/tmp/korvel-desktop-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  s->root_ = folder;
  s->home_ = s->root_ / "home";
  std::filesystem::create_directories(s->home_ / ".config");
  std::filesystem::create_directories(s->root_ / "run");
  ::chmod((s->root_ / "run").c_str(), 0700);

  // Xvfb picks a free display and writes its number on fd 3.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  auto xvfb = s->spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                       {"PATH=/usr/bin:/bin"}, pipe_fds[1]);
  ::close(pipe_fds[1]);
  if (!xvfb) {
    ::close(pipe_fds[0]);
    return std::unexpected("Xvfb did not start: " + xvfb.error());
  }
  auto number = read_line(pipe_fds[0], 20s);
  ::close(pipe_fds[0]);
  if (!number || number->empty()) return std::unexpected(std::string("Xvfb did not start (no display number)"));
  s->display_ = ":" + *number;

  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  auto env = s->environment();
  auto bus = s->spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, env, pipe_fds[1]);
  ::close(pipe_fds[1]);
  auto address = bus ? read_line(pipe_fds[0], 20s) : std::nullopt;
  ::close(pipe_fds[0]);
  if (!address || address->empty()) return std::unexpected(std::string("the session bus did not start"));
  s->bus_ = *address;
  env = s->environment();
  if (auto launcher = s->spawn({kAtSpiLauncher, "--launch-immediately"}, env); !launcher) {
    return std::unexpected("the accessibility bus did not start: " + launcher.error());
  }
  // Real X11 sessions publish the accessibility bus's address on the root window (AT_SPI_BUS),
  // where Qt 5 looks first: without it a Qt application started with its accessibility always on
  // builds its bridge before its bus connection is up, and never answers on the bus.
  const std::string prefix = "DISPLAY=" + s->display_ + " DBUS_SESSION_BUS_ADDRESS='" + s->bus_ + "' ";
  std::string a11y_address;
  const auto a11y_deadline = std::chrono::steady_clock::now() + 20s;
  while (a11y_address.empty()) {
    auto answer = command_output(prefix +
                                 "timeout 5 gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus "
                                 "--method org.a11y.Bus.GetAddress 2>/dev/null");
    if (auto open = answer.find("('"), close = answer.rfind("',)"); open != std::string::npos && close != std::string::npos &&
                                                                     close > open + 2) {
      a11y_address = answer.substr(open + 2, close - open - 2);
      break;
    }
    if (std::chrono::steady_clock::now() > a11y_deadline) return std::unexpected(std::string("the accessibility bus gave no address"));
    std::this_thread::sleep_for(100ms);
  }
  if (a11y_address.find('\'') != std::string::npos) return std::unexpected(std::string("the accessibility bus address is unusual"));
  command_output(prefix + "xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS '" + a11y_address + "'");
  if (auto wm = s->spawn({"openbox", "--sm-disable"}, env); !wm) return std::unexpected("openbox did not start: " + wm.error());
  // The window manager is up once it publishes its window list and lists a window mapped after.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (true) {
    if (auto x = platform::desktop::open_x11(s->display_)) {
      if ((*x)->top_level_windows() && manages_a_new_window(s->display_, 1s)) break;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected(std::string("openbox did not manage the display"));
    std::this_thread::sleep_for(50ms);
  }
  return s;
}

void Session::enter() const {
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
}

std::expected<pid_t, std::string> Session::launch(const std::vector<std::string>& argv, const std::string& ready_line,
                                                  std::chrono::milliseconds wait, const std::vector<std::string>& extra_env) {
  auto env = environment();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  if (ready_line.empty()) return spawn(argv, env);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  auto pid = spawn(argv, env, -1, pipe_fds[1]);
  ::close(pipe_fds[1]);
  if (!pid) {
    ::close(pipe_fds[0]);
    return pid;
  }
  while (true) {
    auto line = read_line(pipe_fds[0], wait);
    if (!line) {
      ::close(pipe_fds[0]);
      return std::unexpected(argv[0] + " did not get ready");
    }
    if (*line == ready_line) break;
  }
  ::close(pipe_fds[0]);
  return pid;
}

Session::~Session() {
  if (group_ > 0) ::kill(-group_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 3s;
  for (auto pid : children_) {
    while (true) {
      pid_t done = ::waitpid(pid, nullptr, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-group_, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  if (group_ > 0) ::kill(-group_, SIGKILL);  // anything the session's programs started in its group
  std::error_code ignored;
  if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

}  // namespace desktop_session
