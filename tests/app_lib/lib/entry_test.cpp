// Runs the built program as a child process and checks which role each launch takes.
#include "peers/build_paths.hpp"
#include "app_lib/lib/entry.hpp"

#include <chrono>
#include <csignal>
#include <fstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fs/file.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUrlVariable = "KORVEL_CLAUDE_SIGN_IN_URL_FILE";

std::string read_or(const stdfs::path& path, std::string fallback) {
  auto bytes = base::fs::read_file(path, 1 << 20);
  return bytes ? *bytes : fallback;
}

// A child running the program, with stdin from /dev/null and stdout/stderr captured to files.
class Child {
 public:
  // `argv` starts with the program path as the child sees it; the variables in `env` replace
  // the inherited ones (a value of nullopt removes one).
  Child(std::vector<std::string> argv,
        const std::map<std::string, std::optional<std::string>>& env, const stdfs::path& io_dir)
      : out_(io_dir / "stdout"), err_(io_dir / "stderr") {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (env.contains(name) || name == kUrlVariable || name == "KORVEL_REGISTRY_FIXTURE") continue;
      env_strings.push_back(entry);
    }
    for (const auto& [name, value] : env) {
      if (value) env_strings.push_back(name + "=" + *value);
    }
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (auto& e : env_strings) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawn(&pid_, KORVEL_BINARY, &actions, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "posix_spawn: " << base::fs::system_error_text(rc);
      return;
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  pid_t pid() const { return pid_; }

  // Waits for the child to end, at most `limit` (a guard against a hang, not a timing).
  bool wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return false;
    if (reaped_) return true;
    pollfd p{pidfd_, POLLIN, 0};
    if (pidfd_ < 0 || ::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    reaped_ = ::waitpid(pid_, &status_, 0) == pid_;
    return reaped_;
  }
  bool running() {
    if (pidfd_ < 0) return false;
    pollfd p{pidfd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  // The exit code, or -1 when the child did not end by itself.
  int code() const { return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  std::string out() const { return read_or(out_, "<none>"); }
  std::string err() const { return read_or(err_, "<none>"); }

  // True once the child waits for the signals of `mask` (bits of the numbers, as /proc shows
  // them): it sleeps in a signal wait, or it catches or blocks each of them.
  bool wait_until_listening(unsigned long long mask, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string proc = "/proc/" + std::to_string(pid_) + "/";
    while (std::chrono::steady_clock::now() < deadline && running()) {
      long syscall_number = -1;
      std::ifstream(proc + "syscall") >> syscall_number;
      std::string wchan;
      std::ifstream(proc + "wchan") >> wchan;
      if (syscall_number == SYS_rt_sigtimedwait || wchan.find("sigtimedwait") != std::string::npos) {
        return true;
      }
      unsigned long long handled = 0;
      std::ifstream status(proc + "status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:") || line.starts_with("SigCgt:")) {
          handled |= std::stoull(line.substr(7), nullptr, 16);
        }
      }
      if ((handled & mask) == mask) return true;
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 1);
    }
    return false;
  }

 private:
  stdfs::path out_;
  stdfs::path err_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

class Entry : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "korvel-entry-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    url_file_ = dir_ / "login" / "sign-in-url";
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  struct Result {
    int code;
    std::string out;
    std::string err;
  };
  // Runs the program with these arguments after the program path and waits for its end.
  Result run(std::vector<std::string> args,
             std::map<std::string, std::optional<std::string>> env,
             std::string program = KORVEL_BINARY) {
    args.insert(args.begin(), program);
    Child child(std::move(args), env, dir_);
    if (!child.wait(30s)) {
      ADD_FAILURE() << "the program did not end by itself";
      return {-1, "", ""};
    }
    return {child.code(), child.out(), child.err()};
  }
  Result run_helper(std::vector<std::string> args) {
    return run(std::move(args), {{kUrlVariable, url_file_.string()}});
  }
  std::string url_file() const { return read_or(url_file_, "<absent>"); }
  void put_url_file(const std::string& bytes) {
    stdfs::create_directories(url_file_.parent_path());
    std::ofstream(url_file_, std::ios::binary) << bytes;
  }

  stdfs::path dir_;
  stdfs::path url_file_;
};

TEST_F(Entry, SignInHelperWritesTheCleanedUrl) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string argument;
    std::string written;
  };
  const Case cases[] = {
      {"https://login.example/a?b=c", "https://login.example/a?b=c"},
      {"  \"https://login.example/\"\t\n", "https://login.example/"},
      {"\"  https://login.example/  \"", "  https://login.example/  "},
      {"\" \"x\" \"", " \"x\" "},
      {"\"\"https://x/\"\"\"", "https://x/"},
      {"\xE3\x80\x80\xC2\xA0https://x/\xE2\x80\xA8", "https://x/"},
      {"\xE2\x80\x8Bhttps://x/", "\xE2\x80\x8Bhttps://x/"},
      {"https://x/\xFF?q=\xC3", "https://x/" + fffd + "?q=" + fffd},
      {"\"\"\"", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(url_file_);
    const auto result = run_helper({c.argument});
    EXPECT_EQ(result.code, 0) << testing::PrintToString(c.argument);
    EXPECT_EQ(url_file(), c.written) << testing::PrintToString(c.argument);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(app_lib::lib::clean_sign_in_url(c.argument), c.written);
  }
}

TEST_F(Entry, SignInHelperLengthLimit) {
  put_url_file("previous");
  const std::string at_limit = "https://x/" + std::string(4096 - 10, 'a');
  ASSERT_EQ(at_limit.size(), 4096u);
  EXPECT_EQ(run_helper({"\"" + at_limit + "\""}).code, 0);  // measured after the quotes go
  EXPECT_EQ(url_file(), at_limit);

  put_url_file("previous");
  const auto over = run_helper({at_limit + "b"});
  EXPECT_EQ(over.code, 1);
  EXPECT_EQ(over.out + over.err, "");
  EXPECT_EQ(url_file(), "previous");
  // A two-byte character that crosses the limit counts whole.
  EXPECT_EQ(run_helper({at_limit.substr(1) + "\xC3\xA9"}).code, 1);
  EXPECT_EQ(url_file(), "previous");
}

TEST_F(Entry, SignInHelperNeedsExactlyOneArgument) {
  auto none = run_helper({});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out + none.err, "");
  EXPECT_FALSE(stdfs::exists(url_file_.parent_path()));

  put_url_file("previous");
  auto two = run_helper({"https://a/", "https://b/"});
  EXPECT_EQ(two.code, 1);
  EXPECT_EQ(two.out + two.err, "");
  EXPECT_EQ(url_file(), "previous");
  EXPECT_EQ(stdfs::directory_iterator(url_file_.parent_path())->path(), url_file_);
}

TEST_F(Entry, SignInHelperFailsWhenTheFileCannotBeWritten) {
  // Set but empty: the helper role is still taken.
  auto empty = run({"https://x/"}, {{kUrlVariable, ""}});
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.out + empty.err, "");

  stdfs::create_directories(url_file_);  // a folder stands where the file should go
  auto blocked = run_helper({"https://x/"});
  EXPECT_EQ(blocked.code, 1);
  EXPECT_EQ(blocked.out + blocked.err, "");
  EXPECT_TRUE(stdfs::is_empty(url_file_));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(url_file_.parent_path()), {}), 1);
}

TEST_F(Entry, BrowserHostIsTestedFirst) {
  // The host role wins over the sign-in helper: the file stays as it was.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"chrome-extension://"},
        std::vector<std::string>{"chrome-extension://abcdefghijklmnop/"},
        std::vector<std::string>{"--flag", "chrome-extension://abc/"}}) {
    put_url_file("previous");
    const auto result = run_helper(args);
    EXPECT_NE(result.code, -1);
    EXPECT_EQ(url_file(), "previous") << args.back();
  }
  // Without the variable the host role ends by itself too.
  EXPECT_NE(run({"chrome-extension://abc/"}, {}).code, -1);
}

TEST_F(Entry, OnlyTheExactPrefixAfterTheProgramPathSelectsTheHost) {
  // These reach the sign-in helper, which records its argument.
  for (const std::string arg : {"Chrome-extension://abc/", "chrome-Extension://abc/",
                                "chrome-extension:/abc", " chrome-extension://abc/"}) {
    std::filesystem::remove(url_file_);
    EXPECT_EQ(run_helper({arg}).code, 0) << arg;
    EXPECT_EQ(url_file(), app_lib::lib::clean_sign_in_url(arg)) << arg;
  }
  std::filesystem::remove(url_file_);
  EXPECT_EQ(run({"https://x/"}, {{kUrlVariable, url_file_.string()}}, "chrome-extension://self").code,
            0);
  EXPECT_EQ(url_file(), "https://x/");
}

TEST_F(Entry, ApplicationRunsUntilAskedToStop) {
  constexpr unsigned long long kIntAndTerm = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
  // Folders of its own, so no other running instance takes the launch.
  ASSERT_EQ(::mkdir((dir_ / "run").c_str(), 0700), 0);
  const std::map<std::string, std::optional<std::string>> env = {
      {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
      {"XDG_CONFIG_HOME", (dir_ / "config").string()},
      {"XDG_DATA_HOME", (dir_ / "data").string()}};
  for (const int signal : {SIGTERM, SIGINT}) {
    Child app({KORVEL_BINARY, "Chrome-Extension://not-the-host"}, env, dir_);
    ASSERT_TRUE(app.wait_until_listening(kIntAndTerm, 30s));
    EXPECT_TRUE(app.running());
    ASSERT_EQ(::kill(app.pid(), signal), 0);
    ASSERT_TRUE(app.wait(30s));
    EXPECT_EQ(app.code(), 0);
    EXPECT_EQ(app.out(), "");
  }
}

}  // namespace
