#pragma once
// Who is at the other end of the browser bridge's pipe. On this platform an executable is "the
// same Korvel app" when it is the very same file (device and inode) and its process runs as this
// user. A browser is recognised by its executable and the signer that an explicit table names
// for that very file: there is no code signature to read here, so a file the table does not name
// has no signer, and every check fails closed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::companion_core::korvel_browser::host_peer_windows {

// Who a connected host is.
struct HostPeer {
  std::string exe_path;  // the browser's executable
  std::string browser;   // the app_name of its catalogue row
  std::uint32_t browser_pid = 0;
  std::uint32_t host_pid = 0;
  bool korvel_profile = false;
};

inline constexpr std::string_view kNotThisApp = "it is not this Korvel app";
inline constexpr std::string_view kNotFromBrowser = "it was not started by a supported browser";

// True when process `pid` runs the same executable file as this process and runs as this user;
// false otherwise, including every failure to read the process.
bool is_this_korvel_app(std::int32_t pid);

// The same check against a given executable in place of this process's own.
bool is_same_app(std::int32_t pid, const std::filesystem::path& executable);

// True when both paths exist and resolve to the same file (device and inode).
bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The real and effective uid of a process, when both can be read.
struct ProcessUsers {
  std::uint32_t real = 0;
  std::uint32_t effective = 0;
};
std::optional<ProcessUsers> process_users(std::int32_t pid);

// Signers of executables: each entry names one file (by path; matched by device and inode) and
// the signer it stands for. The program's own table lists the browsers' installed executables
// and admits a file only when it is a regular file owned by root that no one else may write (a
// package's file); tests build tables of their own files.
struct SignerEntry {
  std::filesystem::path path;
  std::string signer;
};
class SignerTable {
 public:
  SignerTable() = default;  // names no file: every signer lookup gives none
  SignerTable(std::vector<SignerEntry> entries, bool system_files_only);

  // The signer of the file at `path` (links followed), or none.
  std::optional<std::string> signer_of(const std::filesystem::path& path) const;

  // The installed browsers' executables, with their packages' signers (catalogue).
  static const SignerTable& system();

 private:
  std::vector<SignerEntry> entries_;
  bool system_files_only_ = true;
};

// The signer of a file by a table, or none.
std::optional<std::string> file_signer_name(const std::filesystem::path& path, const SignerTable& signers);

// The executable of a process (the target of /proc/<pid>/exe), or none.
std::optional<std::filesystem::path> process_image_path(std::int32_t pid);
// The arguments of a process (/proc/<pid>/cmdline), or none.
std::optional<std::vector<std::string>> process_command_line(std::int32_t pid);
// The process's start time in clock ticks since boot, or none.
std::optional<std::uint64_t> process_creation_time(std::int32_t pid);
// The parent's process id; none when unknown, 0, outside this process's view, or when the parent
// started after the child (a reused process id).
std::optional<std::int32_t> parent_process_id(std::int32_t pid);

struct SupportedBrowser {
  std::string exe_path;
  std::string app_name;
  std::int32_t pid = 0;
};
// The process when it runs, as this user, a browser executable the catalogue serves here whose
// signer (by `signers`) is one of its row's publishers; none otherwise.
std::optional<SupportedBrowser> supported_browser_of_process(std::int32_t pid, const SignerTable& signers);

// The value of a command-line switch over split arguments (the first is the program): "--" ends
// the search, "--name=value", "-name=value" (and "/name=value" in windows style), the last
// occurrence wins, "single-argument" ends the search; names compare exactly, or ignoring ASCII
// case in windows style.
std::optional<std::string> switch_value(const std::vector<std::string>& args, std::string_view name,
                                        bool windows_style);

// True when the browser process was started with `profile_dir` as its absolute user-data folder.
bool is_korvel_profile_browser(std::int32_t browser_pid, const std::optional<std::filesystem::path>& profile_dir);

struct PeerCheckOptions {
  const SignerTable* signers = &SignerTable::system();
  // The Korvel browser's profile folder, when the local data folder is known.
  std::function<std::optional<std::filesystem::path>()> korvel_profile_dir;
  std::filesystem::path own_executable = "/proc/self/exe";
};

// The application's check of a connecting host: this very app, started by a supported browser.
// Refusals: kNotThisApp, kNotFromBrowser.
std::expected<HostPeer, std::string> check_host_peer(std::int32_t host_pid, const PeerCheckOptions& options);

}  // namespace app_lib::companion_core::korvel_browser::host_peer_windows
