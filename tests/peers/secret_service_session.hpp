#pragma once
// A private D-Bus session bus for tests of the user's secrets, optionally with a real Secret
// Service on it: Debian's gnome-keyring-daemon (secrets component only), its login keyring made
// and unlocked with a test password fed on standard input, its files in a temporary folder.
//
// While the object lives, this process's DBUS_SESSION_BUS_ADDRESS names the private bus (and
// XDG_RUNTIME_DIR a private folder, so the user's own bus is never reached). The bus has no
// service folders: nothing is started on demand, so without the keyring no Secret Service
// answers. Everything is ended with the object.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "peers/temp_dir.hpp"

namespace peers {

class SecretServiceSession {
 public:
  struct Options {
    bool keyring = true;  // start gnome-keyring-daemon on the bus
  };
  SecretServiceSession() : SecretServiceSession(Options{}) {}
  // Throws std::runtime_error when the bus or the keyring does not come up.
  explicit SecretServiceSession(Options options);
  ~SecretServiceSession();
  SecretServiceSession(const SecretServiceSession&) = delete;
  SecretServiceSession& operator=(const SecretServiceSession&) = delete;

  // Starts the keyring on the bus (when the options left it out).
  void start_keyring();
  const std::string& bus_address() const;
  const std::filesystem::path& folder() const;
  // Runs `secret-tool` (libsecret-tools, an independent client) on the bus with these
  // arguments; its standard output, and its exit code in `code`.
  std::string secret_tool(const std::vector<std::string>& args, int* code = nullptr,
                          const std::string& input = {}) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace peers
