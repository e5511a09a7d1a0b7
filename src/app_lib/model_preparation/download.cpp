#include "app_lib/model_preparation/download.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/net/http.hpp"
#include "base/net/tls.hpp"

namespace app_lib::model_preparation {

namespace ma = shared::model_assets;

namespace {

// The response head may take this long, and so may each piece of the body.
constexpr std::chrono::milliseconds kRequestTimeout{1'800'000};
constexpr std::string_view kTimedOut = "the model server sent nothing for 1800 seconds";

}  // namespace

base::json::Value progress_report(std::uint64_t downloaded, std::uint64_t total) {
  base::json::Value report = base::json::Value::object();
  report["kind"] = "progress";
  report["downloaded"] = downloaded;
  report["total"] = total;
  return report;
}

std::expected<void, std::string> download_file(DownloadRun& run, const ma::Asset& asset, ma::TempFile& file,
                                               std::uint64_t total, const ProgressSink& sink) {
  if (!run.tls) run.tls = base::net::TlsContext::system();
  base::async::Clock& clock = run.clock != nullptr ? *run.clock : base::async::real_clock();
  auto& runtime = base::async::default_runtime();

  base::net::StreamOptions options;
  options.connect_timeout = kRequestTimeout;
  options.idle_timeout = kRequestTimeout;
  options.max_redirects = 0;
  options.tls = run.tls;
  // The response head and each piece of the body may take up to the request time-out on the run's
  // clock; the client's own limits stay as a backstop.
  auto timed_open = runtime.block_on(base::async::with_timeout(
      clock, kRequestTimeout, base::net::open_stream("GET", asset.url, {{"Accept-Encoding", "identity"}}, {}, options)));
  if (!timed_open) return std::unexpected("Could not download a voice model: " + std::string(kTimedOut));
  std::expected<base::net::ResponseStream, base::net::Error>& opened = *timed_open;
  if (!opened) return std::unexpected("Could not download a voice model: " + opened.error().text());
  base::net::ResponseStream& stream = *opened;
  if (stream.status() != 200 || (stream.content_length() && *stream.content_length() != asset.bytes)) {
    return std::unexpected(std::string("The model server returned an incomplete or unexpected file"));
  }

  // The body, counted into the run and reported at most every 200 ms.
  std::string pending;
  std::size_t offset = 0;
  bool ended = false;
  auto last_report = clock.now();
  ma::ChunkReader reader = [&](char* buffer, std::size_t capacity) -> std::expected<std::size_t, std::string> {
    while (offset == pending.size() && !ended) {
      auto timed = runtime.block_on(base::async::with_timeout(clock, kRequestTimeout, stream.read_some()));
      if (!timed) return std::unexpected(std::string(kTimedOut));
      std::expected<std::string, base::net::Error>& piece = *timed;
      if (!piece) return std::unexpected(piece.error().text());
      pending = std::move(*piece);
      offset = 0;
      if (pending.empty()) ended = true;
    }
    if (ended && offset == pending.size()) return 0;
    const std::size_t n = std::min(capacity, pending.size() - offset);
    std::copy_n(pending.data() + offset, n, buffer);
    offset += n;
    run.downloaded += n;
    const auto now = clock.now();
    if (now - last_report >= kProgressInterval) {
      last_report = now;
      if (sink) sink(progress_report(run.downloaded, total));
    }
    return n;
  };
  if (auto streamed = ma::stream_pinned_file(reader, file, asset); !streamed) return streamed;
  if (sink) sink(progress_report(run.downloaded, total));
  return {};
}

}  // namespace app_lib::model_preparation
