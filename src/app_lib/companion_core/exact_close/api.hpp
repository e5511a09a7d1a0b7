#pragma once
// The memory service client of one companion run: the exact-close endpoints (checkpoint, close,
// close failure, close recovery, close extraction) over HTTPS, or plain HTTP to a loopback host.
//
// Every call is one POST with the account's bearer token, a reply read under a 256 KiB limit,
// the endpoint's accepted statuses, the service's error envelope for refusals and its success
// envelope around the reply data. Redirects are never followed (the token goes to the checked
// address only) and TLS verification is always on. Nothing is logged or retried here.
//
//   auto client = build_api_client("https://api.example.com", token);
//   auto raced = post_conversation_checkpoint(**client, request, worker_stop_token);
//   auto outcome = co_await std::move(raced);   // Stopped, or a decision or an error
//
// Thread contract: a client is immutable after construction and may be shared by any number of
// concurrent calls on any executor. A call runs on its caller's executor; dropping it (the losing
// side of a race) abandons the connection.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/cli_runner/checkpoint/decision.hpp"
#include "app_lib/companion_core/exact_close/recovery.hpp"
#include "base/async/stop.hpp"
#include "base/net/http.hpp"

namespace base::net {
class TlsContext;
}

namespace app_lib::companion_core::exact_close::api {

inline constexpr std::size_t kReplyLimit = 262144;
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kRequestTimeout{15000};
inline constexpr std::size_t kMaxTokenBytes = 4096;
inline constexpr std::size_t kCodeChars = 100;
inline constexpr std::size_t kMessageChars = 500;
inline constexpr std::size_t kPreviousSummaryChars = 20000;
inline constexpr std::size_t kExcerptChars = 200;
inline constexpr std::size_t kExtractionErrorChars = 2000;

inline constexpr std::string_view kCheckpointPath = "memory/conversation-checkpoint/";
inline constexpr std::string_view kClosePath = "memory/conversation-close/";
inline constexpr std::string_view kFailurePath = "memory/close-failure/";
inline constexpr std::string_view kRecoveryPath = "memory/close-recovery/";
inline constexpr std::string_view kExtractionPath = "memory/close-extraction/";

// The checked address: trimmed, https (http only for localhost, 127.0.0.1 and [::1]), no user
// information, query or fragment, with a host; scheme and host in lower case, a default port
// dropped, every trailing "/" removed. Error: InvalidApiUrl.
std::expected<std::string, ExactCloseValidationError> validate_api_url(std::string_view address);

// One JSON POST of `body` to `path` under the service's API address, with the account's bearer
// token and the link's protocol header. Redirects are never followed, so the token goes to the
// checked address only; `options` gives the limits and the trust store.
boost::asio::awaitable<std::expected<base::net::Response, base::net::Error>> post_to_service(
    std::string_view api_base, std::string_view path, std::string_view token, std::string body,
    base::net::RequestOptions options);

// The first `n` characters of well-formed UTF-8 text (the whole text when shorter).
std::string text_excerpt(std::string_view text, std::size_t n);

// How a client connects. Tests shorten the time limits and trust their own certificate.
struct ClientOptions {
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds request_timeout = kRequestTimeout;  // from connecting to the last body byte
  std::shared_ptr<base::net::TlsContext> tls;                  // null: the system trust store
};

// An accepted reply: its status and its body.
struct RawReply {
  unsigned status = 0;
  std::string body;
};

class ExactCloseClient {
 public:
  ExactCloseClient(std::string api_base, std::string token, ClientOptions options)
      : api_base_(std::move(api_base)), token_(std::move(token)), options_(std::move(options)) {}
  ExactCloseClient(const ExactCloseClient&) = delete;
  ExactCloseClient& operator=(const ExactCloseClient&) = delete;

  // The checked address with "/api/v1" appended (unless it already ends so).
  const std::string& api_base() const { return api_base_; }
  const ClientOptions& options() const { return options_; }
  const std::string& bearer_token() const { return token_; }

 private:
  std::string api_base_;
  std::string token_;  // sent exactly as given, never shown
  ClientOptions options_;
};

// A token of 1 to 4096 bytes (else InvalidConfiguration) and a valid address (else
// InvalidPayload carrying InvalidApiUrl). Opens no connection.
std::expected<std::shared_ptr<const ExactCloseClient>, ExactCloseApiError> build_api_client(
    std::string_view address, std::string_view token, ClientOptions options = {});

// One POST of `body` (JSON text) to the API base + "/" + `path`. A status outside `accepted` is
// a refusal: Conflict for 409, Http for any other, with the error envelope's code and message
// (cut to 100 and 500 characters) or the fallback texts. Transport failures: "request timed
// out", "connection failed", "request transport failed"; a reply over 262,144 bytes (declared or
// streamed): ResponseTooLarge.
boost::asio::awaitable<std::expected<RawReply, ExactCloseApiError>> exchange(const ExactCloseClient& client,
                                                                             std::string_view path,
                                                                             std::span<const unsigned> accepted,
                                                                             std::string body);

// The error envelope {error, code?} or [error, code], then only white space; none otherwise.
struct ErrorEnvelope {
  std::string error;
  std::optional<std::string> code;
};
std::optional<ErrorEnvelope> read_error_envelope(std::string_view body);

// The data of a success envelope {status, data} or [status, data] (unknown keys ignored, only
// white space after it), read with the reader of T. InvalidResponse "malformed success envelope"
// for any failure to read, "unexpected response status" for a status other than "success".
template <class T>
std::expected<T, ExactCloseApiError> read_success_envelope(std::string_view body);

// ---- requests ----

// The body of a checkpoint request, written in this key order.
struct CheckpointRequest {
  std::uint8_t protocol_version = 2;
  CanonicalUuid conversation_id;
  CanonicalUuid runtime_session_id;
  CanonicalUuid execution_id;
  std::uint64_t runtime_generation = 0;
};

using cli_runner::checkpoint::CheckpointDecision;

template <class T>
using ApiResult = std::expected<T, ExactCloseApiError>;
template <class T>
using StoppedOr = base::async::Stoppable<ApiResult<T>>;

// A skip as it came; a summarize grant only for this very runtime (same conversation, session,
// execution, runtime generation) with a previous summary of at most 20,000 and an excerpt of at
// most 200 characters, else "checkpoint grant does not match runtime".
boost::asio::awaitable<ApiResult<CheckpointDecision>> post_conversation_checkpoint(const ExactCloseClient& client,
                                                                                   CheckpointRequest request);
// Sends the canonical summary as the close (nothing is sent for a session id outside 1 to 200
// characters or a summary that is not canonical) and accepts only a reply that passes the reply
// check and shows this very summary stored and finalised.
boost::asio::awaitable<ApiResult<CloseAckData>> post_conversation_close(const ExactCloseClient& client,
                                                                        ExactCloseTuple tuple, std::string summary);
// Records a terminal failure; the reply must show the close failed and not finalised.
boost::asio::awaitable<ApiResult<FailureAckData>> post_close_failure(const ExactCloseClient& client,
                                                                     ExactCloseTuple tuple, CloseFailureCode code,
                                                                     std::string detail);
boost::asio::awaitable<ApiResult<RecoveryData>> post_close_recovery(const ExactCloseClient& client,
                                                                    ExactCloseTuple tuple);
// The `changed` flag. An error text over 2,000 characters or holding a NUL: InvalidConfiguration,
// nothing sent; an empty one leaves `error` out of the body.
boost::asio::awaitable<ApiResult<bool>> post_close_extraction(const ExactCloseClient& client, CanonicalUuid close_id,
                                                              CanonicalUuid lease_id, ExtractionOutcome outcome,
                                                              std::string error);

// The same calls raced against a stop signal (the exact-close worker's): Stopped when the stop
// comes first, and the call is then abandoned where it stands.
boost::asio::awaitable<StoppedOr<CheckpointDecision>> post_conversation_checkpoint(const ExactCloseClient& client,
                                                                                   CheckpointRequest request,
                                                                                   base::async::StopToken stop);
boost::asio::awaitable<StoppedOr<CloseAckData>> post_conversation_close(const ExactCloseClient& client,
                                                                        ExactCloseTuple tuple, std::string summary,
                                                                        base::async::StopToken stop);
boost::asio::awaitable<StoppedOr<FailureAckData>> post_close_failure(const ExactCloseClient& client,
                                                                     ExactCloseTuple tuple, CloseFailureCode code,
                                                                     std::string detail, base::async::StopToken stop);
boost::asio::awaitable<StoppedOr<RecoveryData>> post_close_recovery(const ExactCloseClient& client,
                                                                    ExactCloseTuple tuple, base::async::StopToken stop);
boost::asio::awaitable<StoppedOr<bool>> post_close_extraction(const ExactCloseClient& client, CanonicalUuid close_id,
                                                              CanonicalUuid lease_id, ExtractionOutcome outcome,
                                                              std::string error, base::async::StopToken stop);

// The request bodies, compact (exposed for the tests of their exact form).
std::string checkpoint_body(const CheckpointRequest& request);
std::string close_body(const ExactCloseTuple& tuple, std::string_view canonical_summary);
std::string failure_body(const ExactCloseTuple& tuple, CloseFailureCode code, std::string_view canonical_detail);
std::string recovery_body(const ExactCloseTuple& tuple);
std::string extraction_body(const CanonicalUuid& close_id, const CanonicalUuid& lease_id, ExtractionOutcome outcome,
                            std::string_view error);

}  // namespace app_lib::companion_core::exact_close::api
