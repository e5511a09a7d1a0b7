#include "shell/opener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "peers/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Everything written to the FIFO by its next writer, up to that writer closing it. The bound only
// keeps a broken build from hanging the run.
std::string read_fifo(int fd) {
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return out + "<timed out>";
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return out;
    if (errno != EAGAIN && errno != EINTR) return out + "<read failed>";
  }
}

TEST(Opener, RefusesWhatWouldReadAsAnOption) {
  for (const std::string url : {"-x", "--help", ""}) {
    auto r = shell::open_with_desktop(url, std::nullopt);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), "Cannot open \"" + url + "\": not a URL");
  }
}

TEST(Opener, MissingProgramIsReported) {
  auto r = shell::open_with_desktop("https://example.com/", std::string("korvel-no-such-opener"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to start korvel-no-such-opener: No such file or directory");
}

// The URL reaches the program as one argument, untouched by any shell.
TEST(Opener, StartsTheProgramWithTheUrlAsItsOnlyArgument) {
  peers::TempDir dir;
  const fs::path fifo = dir / "seen";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const fs::path opener = dir / "opener";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << fifo.string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);

  const std::string url = "https://example.com/a b;$(true)";
  ASSERT_TRUE(shell::open_with_desktop(url, opener.string()));
  EXPECT_EQ(read_fifo(reader), "1|" + url);
  ::close(reader);
}

}  // namespace
