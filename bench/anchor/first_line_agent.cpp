// A stdio agent for the start benchmark: it reads its first line of standard input, appends
// "<pid> <monotonic ns>" to the file "first-lines" beside its executable (the time it had the
// line), and then reads on until its input ends. It starts as fast as a program can, so the
// benchmark's figures are the launcher's own.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

int main() {
  char buf[65536];
  bool have_line = false;
  ssize_t n;
  while (!have_line && (n = ::read(0, buf, sizeof buf)) > 0) have_line = std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr;
  if (!have_line) return 1;
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  char exe[PATH_MAX];
  const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 32);
  if (len <= 0) return 1;
  exe[len] = '\0';
  char* slash = std::strrchr(exe, '/');
  if (slash == nullptr) return 1;
  std::strcpy(slash + 1, "first-lines");
  const int fd = ::open(exe, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  char line[64];
  const int m = std::snprintf(line, sizeof line, "%ld %lld\n", static_cast<long>(::getpid()),
                              static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
  if (::write(fd, line, static_cast<size_t>(m)) != m) return 1;
  ::close(fd);
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
