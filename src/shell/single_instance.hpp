#pragma once
// One running instance per user: the first launch listens on a Unix socket in a private
// per-user folder; later launches hand it their arguments and working folder and end.
//
// Threads: the running instance serves every launching copy on one listener thread of its own,
// side by side (a slow or silent copy holds only its own connection, up to its deadline), and
// calls `on_launch` there. `acquire` blocks its caller for at most the forwarding deadline.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shell {

struct Launch {
  std::vector<std::string> args;  // the program path first
  std::string cwd;
};

// A launch as a later copy hands it over, the JSON text {"args": [...], "cwd": "..."}: every
// argument a string, the folder optional; none for any other text.
std::optional<Launch> parse_launch(const std::string& data);

struct SingleInstanceOptions {
  // The running instance: the whole time one launching copy may take to hand its launch over
  // (then its connection is closed and the launch dropped).
  std::chrono::milliseconds launch_deadline{2000};
  // Launching copies being read at once; more wait in the socket's queue until one is done.
  std::size_t max_pending = 16;
  // A later launch: the whole time for reaching the running instance, handing the launch over
  // and seeing it taken; then acquire fails with "the running instance does not answer".
  std::chrono::milliseconds forward_deadline{5000};
};

class SingleInstance {
 public:
  // This launch was handed to the running instance; the caller ends.
  struct Forwarded {};
  using Acquired = std::variant<std::unique_ptr<SingleInstance>, Forwarded>;

  // `<the user's private runtime folder>/<identifier>`, or `/tmp/<identifier>-<uid>` without one.
  static std::filesystem::path default_folder(std::string_view identifier);

  // Becomes the running instance, whose listener calls `on_launch` (on its own thread) for
  // every later launch of the same user, or hands `launch` to the running instance. The folder
  // is created 0700 and must belong to the user and be closed to others.
  static std::expected<Acquired, std::string> acquire(const std::filesystem::path& folder, const Launch& launch,
                                                      std::function<void(Launch)> on_launch);
  static std::expected<Acquired, std::string> acquire(const std::filesystem::path& folder, const Launch& launch,
                                                      std::function<void(Launch)> on_launch,
                                                      const SingleInstanceOptions& options);

  // Stops listening and gives up the place of the running instance.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
