#pragma once
// One running instance per user: the first launch listens on a Unix socket in a private
// per-user folder; later launches hand it their arguments and working folder and end.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shell {

struct Launch {
  std::vector<std::string> args;  // the program path first
  std::string cwd;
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
