#pragma once
// A private desktop session for real-desktop tests and demonstrations: Xvfb on a display it picks
// itself (-displayfd), a private D-Bus session bus, the AT-SPI accessibility bus, and openbox as the
// EWMH window manager. Every process of the session, and every application launched into it,
// lives in one process group that ends with the session (and dies with the process that started
// it). Its files (home, runtime and configuration folders) are in a temporary folder removed at
// the end.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace desktop_session {

class Session {
 public:
  // Starts the session; the reason when it cannot (a program missing, Xvfb or the bus not
  // starting, no window manager within the time).
  // `screen` is Xvfb's screen: width x height x depth.
  static std::expected<std::unique_ptr<Session>, std::string> start(const std::string& screen = "1280x800x24");
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& display() const { return display_; }      // ":N"
  const std::string& bus_address() const { return bus_; }
  const std::filesystem::path& home() const { return home_; }
  // Sets DISPLAY and DBUS_SESSION_BUS_ADDRESS in this process, so the program's own desktop
  // back-end and accessibility client reach the session.
  void enter() const;
  // Starts a program in the session (its environment: the session's display, bus and folders);
  // its process id, or the reason it could not start. With `ready_line`, waits (up to `wait`) for
  // the program to print that line on its standard output. `extra_env` ("NAME=value") is added to
  // the session's environment for this program.
  std::expected<pid_t, std::string> launch(const std::vector<std::string>& argv, const std::string& ready_line = {},
                                           std::chrono::milliseconds wait = std::chrono::seconds(20),
                                           const std::vector<std::string>& extra_env = {});

 private:
  Session() = default;
  std::vector<std::string> environment() const;
  std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                          int fd3 = -1, int stdout_fd = -1);

  pid_t group_ = 0;
  std::vector<pid_t> children_;
  std::string display_;
  std::string bus_;
  std::filesystem::path root_;
  std::filesystem::path home_;
};

}  // namespace desktop_session
