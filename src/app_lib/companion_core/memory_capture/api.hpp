#pragma once
// The capture API client of one companion run: claims the next memory capture job and posts a
// job's outcome, over HTTPS (plain HTTP only to a loopback host), with the account's bearer
// token and the protocol header. Redirects are never followed and TLS verification is always on.
//
//   auto client = build_capture_client(api_url, token);
//   auto claimed = co_await claim_capture_job(**client);    // a checked lease, nothing, or an error
//   auto posted = co_await post_capture_result(**client, *journal, record);  // removes the record
//
// Thread contract: a client is immutable after construction and may be shared by concurrent
// calls on any executor. A call runs on its caller's executor. Nothing is logged or retried here.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/memory_capture/journal.hpp"
#include "app_lib/companion_core/memory_capture/protocol.hpp"

namespace base::net {
class TlsContext;
}

namespace app_lib::companion_core::memory_capture::api {

inline constexpr std::string_view kClaimPath = "memory/capture-jobs/claim/";
inline constexpr std::string_view kResultPath = "memory/capture-jobs/result/";
inline constexpr std::size_t kReplyLimit = 65536;
inline constexpr std::size_t kExcerptChars = 500;

struct CaptureApiError {
  enum class Kind { Transport, Http, Invalid, TooLarge };
  Kind kind = Kind::Transport;
  std::string message;      // Transport, Invalid: the message; Http: the body excerpt
  std::uint16_t status = 0;  // Http only
  // "capture transport: ...", "capture HTTP {status}: ...", "invalid capture response: ...",
  // "capture response exceeds size limit".
  std::string text() const;
};

struct CaptureClientOptions {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds request_timeout{15000};  // each whole request
  std::shared_ptr<base::net::TlsContext> tls;        // null: the system trust store
};

class CaptureClient {
 public:
  CaptureClient(std::string api_base, std::string token, CaptureClientOptions options)
      : api_base_(std::move(api_base)), token_(std::move(token)), options_(std::move(options)) {}
  CaptureClient(const CaptureClient&) = delete;
  CaptureClient& operator=(const CaptureClient&) = delete;
  const std::string& api_base() const { return api_base_; }
  const std::string& bearer_token() const { return token_; }
  const CaptureClientOptions& options() const { return options_; }

 private:
  std::string api_base_;  // the checked address with "/api/v1"
  std::string token_;     // never shown
  CaptureClientOptions options_;
};

// Errors: "invalid capture API token" (empty or over 4,096 bytes), the address check's text.
std::expected<std::shared_ptr<const CaptureClient>, std::string> build_capture_client(
    std::string_view api_url, std::string_view token, CaptureClientOptions options = {});

// A lease that passed check_capture_lease, nothing when the service has no job, or the failure.
boost::asio::awaitable<std::expected<std::optional<protocol::CaptureLease>, CaptureApiError>> claim_capture_job(
    const CaptureClient& client);

// Posts the record's outcome; once the service has it, or says the job or its lease is gone, the
// journal record is removed and the post succeeds. Otherwise the record stays.
boost::asio::awaitable<std::expected<void, CaptureApiError>> post_capture_result(
    const CaptureClient& client, const journal::CaptureJournal& journal, const protocol::CaptureJournalRecord& record);

// An Http failure with status 404 or 409, or 400 whose excerpt names a stale capture lease or a
// missing capture job (letters compared in lower case).
bool is_job_gone(const CaptureApiError& error);

// The strings of an error body, depth first (at most 10 items per array or object, object
// members in ascending key order), joined with "; " and cut to 500 characters; "capture request
// failed" for a body that is no JSON or holds no string.
std::string error_body_excerpt(std::string_view body);

// The result request's compact body (the record holds an outcome).
std::string result_body(const protocol::CaptureJournalRecord& record);

}  // namespace app_lib::companion_core::memory_capture::api
