#pragma once
// A fresh folder under the system's temp folder, removed with everything in it at the end.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace peers {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "korvel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / relative, for brevity.
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

 private:
  std::filesystem::path path_;
};

// The permission bits of path itself (links not followed); a failed lstat fails the test.
mode_t mode_of(const std::filesystem::path& path);

}  // namespace peers
