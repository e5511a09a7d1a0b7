#pragma once
// The HTTP download of one pinned file into an open temporary file, with progress reports.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "base/json/fwd.hpp"
#include "app_lib/shared/model_assets/files.hpp"

namespace base::async {
class Clock;
}
namespace base::net {
class TlsContext;
}

namespace app_lib::model_preparation {

// Receives the progress reports of a download: {"kind":"progress","downloaded":n,"total":n}.
using ProgressSink = std::function<void(base::json::Value report)>;

// What one installation or repair run shares between its downloads: the client (its TLS
// settings, made on first use), the running count of bytes received and the clock of the
// progress throttle.
struct DownloadRun {
  std::shared_ptr<base::net::TlsContext> tls;  // null until the first download (system trust store)
  std::uint64_t downloaded = 0;
  base::async::Clock* clock = nullptr;         // null: the real clock
};

// Progress at most once per 200 ms of a response, plus once after the file arrived intact.
inline constexpr std::chrono::milliseconds kProgressInterval{200};

// GETs the asset's address (no redirects, "Accept-Encoding: identity") into `file` through the
// checked copy loop. Errors: "Could not download a voice model: <client text>", "The model
// server returned an incomplete or unexpected file" (status not 200, or a declared length other
// than the pin), and the checked copy's texts. Blocks the calling thread, which must not be a
// thread of the asynchronous runtime.
std::expected<void, std::string> download_file(DownloadRun& run, const shared::model_assets::Asset& asset,
                                               shared::model_assets::TempFile& file, std::uint64_t total,
                                               const ProgressSink& sink);

// A progress report: {"downloaded", "kind":"progress", "total"}.
base::json::Value progress_report(std::uint64_t downloaded, std::uint64_t total);

}  // namespace app_lib::model_preparation
