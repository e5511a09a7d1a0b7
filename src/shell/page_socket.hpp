#pragma once
// The page stand-in: a Unix socket through which a program outside the process plays the page of
// one of the shell's windows, as the web UI in that window's webview would. Test tools and
// `scripts/page` drive the running program through it.
//
// JSON lines both ways. A client attaches once as one window label:
//   -> {"attach": "main"}                                 <- {"attached": "main"}
// A page learns what its window's initialization scripts set (its globals) as it loads; a client
// asks for them with the attach:
//   -> {"attach": "display-1", "scripts": true}        <- {"attached": "display-1", "scripts": [...]}
// then calls commands through exactly the path a page's call takes (`App::invoke` with that
// label, on the main thread: the access table, argument decoding, the dispatcher):
//   -> {"id": 1, "cmd": "companion_start", "args": {...}} <- {"id": 1, "ok": <value>}
//                                                         <- {"id": 1, "error": "<text>"}
// and receives every event the shell delivers to that window's page, in delivery order:
//                                                         <- {"event": "<name>", "payload": <value>}
// A client that stands for the page's renderer process says so as it attaches; its connection
// ending then counts as the renderer's exit, and its being dropped for not reading as a renderer
// that stopped answering (the window's page failure handlers hear them). Any attached client may
// also report a failure of its page's processes (the members are PageFailure's codes, each
// optional):
//   -> {"attach": "display-1", "renderer": true}       <- {"attached": "display-1"}
//   -> {"failed": {"kind": 1, "reason": 3, "exit": -1}}   (no answer)
// When the window's page is loaded again, its clients are told:
//                                                         <- {"reloaded": "<label>"}
// A call before any attach attaches the client as "main". Attaching to a label that has no
// window opens a hidden window of the program's own page with that label (the headless shell
// opens no window by itself). A line that is neither a call nor an attach is answered with
// {"id": <its id or null>, "error": "<text>"} and the connection stays open; a line longer than
// `max_line` bytes closes the connection. Answers and events wait in a bounded queue per client:
// a client that stops reading is dropped when it fills, so it never holds the program up.
//
// Security: the socket is 0600 in the caller's private (0700) runtime folder, a client of another
// user is refused (SO_PEERCRED), and the socket file is removed when the PageSocket ends. The page
// stands in for the web UI, which the program's child processes cannot reach: a client must also
// present the capability that each PageSocket makes at its start (64 hexadecimal digits from the
// system's random generator), kept only in memory and in the 0600 file `page.key` beside the
// socket, and given to no child process. Its first line that is not blank carries it, alone or
// beside an attach or a call:
//   -> {"capability": "<hex>"}                            (no answer)
// A line before the capability, or a wrong one, is answered
// {"id": <its id or null>, "error": "this client has not presented the page capability"} and the
// connection is closed.
//
// Threads: one thread of the PageSocket serves every client; calls and attaches run as jobs on
// the shell's main thread (`App::run_on_main`), so they wait while the loop has not started and
// are refused once it has ended. The destructor may run on any thread but the PageSocket's own.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/window.hpp"

namespace shell {

class App;

// One line from a client, read (without its line feed; a carriage return before it is dropped).
// The client's state (attached or not) is not looked at here.
struct PageLine {
  enum class Kind {
    blank,      // nothing but blanks and tabs: ignored
    attach,     // {"attach": label}
    call,        // {"cmd": name, "args": value}; args {} when absent
    capability,  // {"capability": text} alone
    failed,      // {"failed": {...}}
    malformed,   // answered {"id": id, "error": error}
  };
  Kind kind = Kind::blank;
  std::optional<std::string> capability;  // any line's `capability`, when it is a string
  nlohmann::json id;  // the line's `id`, null when absent or unreadable
  std::string label;  // attach
  bool scripts = false;  // attach: the answer carries the window's initialization scripts
  bool renderer = false;  // attach: the client stands for the page's renderer process
  PageFailure failure;    // failed
  std::string cmd;    // call
  nlohmann::json args;
  std::string error;  // malformed
};
PageLine read_page_line(std::string_view line);

class PageSocket {
 public:
  struct Options {
    std::size_t max_line = 16 * 1024 * 1024;          // bytes of one incoming line, without its line feed
    std::size_t max_queued_bytes = 32 * 1024 * 1024;  // answers and events waiting for one client
    std::size_t max_calls_in_flight = 64;             // per client; reading pauses at the limit
  };

  static constexpr std::string_view kSocketName = "page.sock";
  static constexpr std::string_view kCapabilityName = "page.key";
  static constexpr std::string_view kNoCapability = "this client has not presented the page capability";
  static constexpr std::string_view kDefaultLabel = "main";

  // Listens on `folder`/page.sock and writes its capability to `folder`/page.key (0600). The
  // folder is created 0700 when missing and must belong to this user and be closed to others. A
  // stale socket file is replaced; a live one (another program listening) is an error.
  static std::expected<std::unique_ptr<PageSocket>, std::string> start(App app, const std::filesystem::path& folder);
  static std::expected<std::unique_ptr<PageSocket>, std::string> start(App app, const std::filesystem::path& folder,
                                                                       Options options);

  // Stops serving, closes every client and removes the socket and capability files. Answers of calls still
  // running are dropped when they come.
  ~PageSocket();
  PageSocket(const PageSocket&) = delete;
  PageSocket& operator=(const PageSocket&) = delete;

  const std::filesystem::path& path() const;

  struct Impl;

 private:
  explicit PageSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
