#pragma once
// HTTP/1.1 client over plain TCP or TLS: whole-body requests, streamed responses and file
// downloads. One connection per request; nothing is pooled. Every operation runs on the
// caller's executor and honours the caller's cancellation slot: a cancellation (terminal or
// weaker) closes the connection at once and the operation ends with ErrorKind::Cancelled.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/net/error.hpp"

namespace base::net {

class TlsContext;

// Header fields in order; names compare without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, or nothing.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// "Basic " + base64(user ":" password).
std::string basic_auth(std::string_view user, std::string_view password);

struct RequestOptions {
  std::chrono::milliseconds timeout{30'000};  // the whole exchange: resolve, connect, TLS, send, receive
  // A shorter limit on resolving, connecting and the TLS handshake alone (ErrorKind::Timeout);
  // none: only the whole exchange's limit.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  unsigned max_redirects = 0;                 // 0: a 3xx answer is returned as it is
  std::shared_ptr<TlsContext> tls;            // null: the system trust store
};

struct Response {
  unsigned status = 0;
  std::string reason;
  Headers headers;
  std::string body;
  std::string url;  // the address that answered (differs after redirects), without user information

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
  bool ok() const { return status >= 200 && status < 300; }
};

// Sends one request and reads the whole answer. Any status is a success here: the caller
// decides what a 4xx means. `method` is an HTTP method such as "GET" or "POST". A non-empty
// body gets Content-Length; Host, User-Agent and Connection are set unless given.
boost::asio::awaitable<std::expected<Response, Error>> request(std::string method, std::string url,
                                                               Headers headers = {}, std::string body = {},
                                                               RequestOptions options = {});

// Convenience for JSON services: Content-Type application/json and Accept application/json
// (unless given), optional bearer token.
boost::asio::awaitable<std::expected<Response, Error>> request_json(std::string method, std::string url,
                                                                    std::string json_body,
                                                                    std::string bearer_token = {},
                                                                    RequestOptions options = {});

struct StreamOptions {
  std::chrono::milliseconds connect_timeout{30'000};  // until the response header has arrived
  std::optional<std::chrono::milliseconds> idle_timeout;  // longest wait for each piece of body
  std::size_t max_header_bytes = 64 * 1024;
  unsigned max_redirects = 0;
  std::shared_ptr<TlsContext> tls;
};

// A response whose body is read piece by piece (server-sent events, long downloads).
class ResponseStream {
 public:
  ResponseStream();
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ~ResponseStream();  // closes the connection

  unsigned status() const;
  const std::string& reason() const;
  const Headers& headers() const;
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers(), name); }
  std::optional<std::uint64_t> content_length() const;

  // The next piece of the body; an empty string once the body is complete.
  boost::asio::awaitable<std::expected<std::string, Error>> read_some();
  // Closes the connection; pending and later reads end with ErrorKind::Closed. Any thread.
  void close();

  struct Impl;
  explicit ResponseStream(std::shared_ptr<Impl> impl);
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Sends a request and returns once the response header has arrived, whatever its status.
boost::asio::awaitable<std::expected<ResponseStream, Error>> open_stream(std::string method, std::string url,
                                                                         Headers headers = {},
                                                                         std::string body = {},
                                                                         StreamOptions options = {});

struct DownloadOptions {
  Headers headers;
  std::chrono::milliseconds connect_timeout{30'000};
  std::optional<std::chrono::milliseconds> idle_timeout = std::chrono::milliseconds(60'000);
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::uint64_t> max_bytes;  // more than this fails with ErrorKind::TooLarge at once
  unsigned max_redirects = 5;
  std::shared_ptr<TlsContext> tls;
};

// Bytes written so far and the announced total (Content-Length), when known. Called on the
// caller's executor after every piece; it must not block and should not throw (a throw ends
// the download with ErrorKind::Io). Callers that show progress throttle it themselves.
using DownloadProgress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

struct DownloadResult {
  unsigned status = 0;
  std::uint64_t bytes = 0;
  std::string sha256;  // lower-case hexadecimal digest of the bytes written
};

// GETs `url` into `path` (created or truncated, mode 0600), computing SHA-256 on the fly. Only a
// 2xx answer is written; any other status fails with ErrorKind::HttpStatus before the file is
// touched. On failure the partly written file stays for the caller to remove.
boost::asio::awaitable<std::expected<DownloadResult, Error>> download(std::string url, std::filesystem::path path,
                                                                      DownloadOptions options = {},
                                                                      DownloadProgress progress = {});

}  // namespace base::net
