#include "peers/secret_service_session.hpp"

#include <fstream>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "peers/child_process.hpp"
#include "peers/scoped_env.hpp"
#include "peers/wait.hpp"

namespace peers {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kTestPassword = "korvel-test-keyring";

std::string bus_config(const stdfs::path& socket_dir) {
  return fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                     socket_dir.string());
}

}  // namespace

struct SecretServiceSession::Impl {
  TempDir dir;
  std::string address;
  std::optional<ChildProcess> bus;
  std::optional<ChildProcess> keyring;
  std::optional<ScopedEnv> bus_env;
  std::optional<ScopedEnv> runtime_env;

  std::vector<std::pair<std::string, std::string>> child_env() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", address},
            {"HOME", (dir.path() / "home").string()},
            {"XDG_DATA_HOME", (dir.path() / "home" / "data").string()},
            {"XDG_CONFIG_HOME", (dir.path() / "home" / "config").string()},
            {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
            {"DISPLAY", ""}};
  }
};

SecretServiceSession::SecretServiceSession(Options options) : impl_(std::make_unique<Impl>()) {
  const stdfs::path root = impl_->dir.path();
  stdfs::create_directories(root / "bus");
  stdfs::create_directories(root / "home" / "data");
  stdfs::create_directories(root / "run");
  stdfs::permissions(root / "run", stdfs::perms::owner_all);
  std::ofstream(root / "bus.conf") << bus_config(root / "bus");

  impl_->bus.emplace(ChildProcess::Options{
      .argv = {"dbus-daemon", "--config-file=" + (root / "bus.conf").string(), "--nofork", "--print-address=1"}});
  impl_->address = impl_->bus->read_stdout_line();
  if (impl_->address.empty()) throw std::runtime_error("the private session bus printed no address");
  impl_->bus_env.emplace("DBUS_SESSION_BUS_ADDRESS", impl_->address);
  impl_->runtime_env.emplace("XDG_RUNTIME_DIR", (root / "run").string());

  if (options.keyring) start_keyring();
}

void SecretServiceSession::start_keyring() {
  if (impl_->keyring) return;
  impl_->keyring.emplace(ChildProcess::Options{
      .argv = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
      .env = impl_->child_env()});
  impl_->keyring->write_stdin(kTestPassword);
  impl_->keyring->close_stdin();
  // It is ready once it owns org.freedesktop.secrets and its login keyring (made from the
  // password) takes a secret as the default keyring.
  const bool up = poll_until(
      [&] {
        int code = -1;
        (void)secret_tool({"store", "--label=probe", "korvel-probe", "1"}, &code, "probe");
        return code == 0;
      },
      kWaitTimeout, std::chrono::milliseconds(50));
  if (!up) throw std::runtime_error("gnome-keyring-daemon did not take a secret on the private bus");
  int code = -1;
  (void)secret_tool({"clear", "korvel-probe", "1"}, &code);
}

SecretServiceSession::~SecretServiceSession() {
  impl_->keyring.reset();
  impl_->bus.reset();
}

const std::string& SecretServiceSession::bus_address() const { return impl_->address; }
const stdfs::path& SecretServiceSession::folder() const { return impl_->dir.path(); }

std::string SecretServiceSession::secret_tool(const std::vector<std::string>& args, int* code,
                                              const std::string& input) const {
  std::vector<std::string> argv{"secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess tool({.argv = argv, .env = impl_->child_env()});
  if (!input.empty()) tool.write_stdin(input);
  tool.close_stdin();
  std::string out = tool.read_stdout_to_end();
  const int rc = tool.wait();
  if (code) *code = rc;
  return out;
}

}  // namespace peers
