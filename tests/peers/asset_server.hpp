#pragma once
// A loopback asset server for model and voice downloads: it serves pinned files at
// "/assets/<sha256>.bin" and misbehaves on request, one mode per file or for all of them.
//
//   peers::AssetServer server;
//   auto asset = server.pin("voices/eve.bin", "content");  // its address is on this server
//   server.set_mode(peers::AssetServer::Mode::ExtraByte);
//
// Every connection is answered on a thread of its own; the destructor ends them all (a stalled
// answer included). Waits are bounded and throw peers::WaitTimeout.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/shared/model_assets/manifest.hpp"
#include "peers/wait.hpp"

namespace peers {

class AssetServer {
 public:
  enum class Mode {
    Good,            // 200, the pinned length declared, the body
    NotFound,        // 404
    WrongBytes,      // 200, the pinned length, other bytes of that length
    ShortBody,       // 200, no declared length, one byte short, then the connection closes
    ExtraByte,       // 200, no declared length, one byte more, then the connection closes
    DeclaredLength,  // 200, a declared length one more than the pin, then the body
    SlowDrip,        // 200, the pinned length, the body in pieces with the drip hook before each
    Stall,           // 200, the pinned length, half the body, then nothing until released (the
                     // stall hook runs before any of it is sent)
  };

  AssetServer();
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  // "http://127.0.0.1:<port>": the asset base of manifests pinned to this server.
  std::string base_url() const;
  // Serves `content` and answers its pin: `path`, this server's address, digest and size.
  app_lib::shared::model_assets::Asset pin(std::string path, std::string_view content);

  // The mode of every file without one of its own, and of one file (by digest).
  void set_mode(Mode mode);
  void set_mode(const app_lib::shared::model_assets::Asset& asset, Mode mode);
  // Slow drip: the body goes out in `pieces` pieces; `hook(i)` runs on the server's thread
  // before piece i (from 0) is sent.
  void set_drip(std::size_t pieces, std::function<void(std::size_t)> hook);
  // Stall: `hook` runs on the server's thread once a stalled file's request is in, before its
  // answer is sent.
  void set_stall_hook(std::function<void()> hook);

  // The targets requested so far, in order.
  std::vector<std::string> targets() const;
  std::size_t requests() const { return targets().size(); }
  // Until a stalled answer has sent its half.
  void wait_for_stall(std::chrono::milliseconds timeout = kWaitTimeout);
  // Ends the stalled answers (their connections close).
  void release_stalls();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace peers
