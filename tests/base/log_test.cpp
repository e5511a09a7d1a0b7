// The logging facade without a sink (warnings and errors on standard error) and the redaction
// of credentials in the lines it and the program's logger write.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include "base/log.hpp"

namespace {

// Standard error of this (forked) test process, read back after `body` wrote to it.
template <class F>
std::string stderr_of(F body) {
  int file = ::memfd_create("stderr", 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text(static_cast<std::size_t>(::lseek(file, 0, SEEK_END)), '\0');
  ::pread(file, text.data(), text.size(), 0);
  ::close(file);
  return text;
}

TEST(LogWithoutSink, WarningsAndErrorsReachStandardErrorAndNothingElseDoes) {
  base::log::set_sink({});
  EXPECT_TRUE(base::log::enabled(base::log::Level::Warn, "any"));
  EXPECT_FALSE(base::log::enabled(base::log::Level::Info, "any"));
  const std::string text = stderr_of([] {
    base::log::info("app_lib::companion_core", "not shown");
    base::log::warn("app_lib::companion_core::event_receiver", "could not bind 127.0.0.1:{}", 57123);
    base::log::error("platform", "token {} refused", "Bearer abc.def");
    base::log::debug("platform", "not shown");
  });
  const std::regex line(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[warn\] \[event_receiver\] could not bind 127\.0\.0\.1:57123
\[\d\d:\d\d:\d\d\.\d\d\d\] \[error\] \[platform\] token Bearer \[redacted\] refused
)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;

  // With a sink, the sink decides.
  int seen = 0;
  base::log::set_sink([&](const base::log::Record&) { ++seen; });
  EXPECT_EQ(stderr_of([] { base::log::warn("platform", "to the sink"); }), "");
  EXPECT_EQ(seen, 1);
  base::log::set_sink({});
}

TEST(LogRedaction, CredentialsAreReplacedAndOtherTextKept) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain text with a token id 42", "plain text with a token id 42"},
      {"GET ws://127.0.0.1:9/link?token=s3cr3t&v=2 failed", "GET ws://127.0.0.1:9/link?token=[redacted]&v=2 failed"},
      {"POST /x?account_token=abc#f", "POST /x?account_token=[redacted]#f"},
      {"/callback?code=XYZ&state=1", "/callback?code=[redacted]&state=1"},
      {"session lookup: key=k-1, found=true", "session lookup: key=k-1, found=true"},
      {"the secret_value=abc", "the secret_value=[redacted]"},
      {"bearer eyJ.x.y sent", "bearer [redacted] sent"},
      {"Authorization: Basic dXNlcjpwdw==, next", "Authorization: [redacted], next"},
      {"basic setup failed", "basic setup failed"},
      {R"(reply {"token":"t-1","id":3})", R"(reply {"token":"[redacted]","id":3})"},
      {R"({"api_key": "k\"ey", "prompt":"typed words"})", R"({"api_key": "[redacted]", "prompt":"[redacted]"})"},
      {R"({"context_used_tokens":12,"max_tokens=5"})", R"({"context_used_tokens":12,"max_tokens=5"})"},
      {R"({"token":null})", R"({"token":null})"},
      {"password=", "password="},
  };
  for (const auto& c : cases) EXPECT_EQ(base::log::redact(c.in), c.out) << c.in;
}

}  // namespace

namespace {

// A thread that is still logging while the process exits (a detached worker, a runtime thread)
// reaches the sink after static destruction has begun: it must never read a freed one. The
// child exits with such a thread logging through its sink the whole time; it ends cleanly, not
// with a memory error report.
TEST(LogAtExit, AThreadLoggingWhileTheProcessExitsReadsNoFreedSink) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    base::log::set_sink([](const base::log::Record&) {});
    static std::atomic<bool> logging{false};
    std::thread([] {
      logging = true;
      for (;;) base::log::warn("base::log_test", "still here");
    }).detach();
    while (!logging) std::this_thread::yield();
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

}  // namespace
