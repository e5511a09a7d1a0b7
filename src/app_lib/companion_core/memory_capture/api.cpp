#include "app_lib/companion_core/memory_capture/api.hpp"

#include <fmt/format.h>

#include "app_lib/companion_core/agent_token.hpp"
#include "app_lib/companion_core/exact_close/api.hpp"
#include "base/json/record.hpp"
#include "base/json/text.hpp"
#include "base/net/http.hpp"

namespace app_lib::companion_core::memory_capture::api {

namespace j = base::json;
using Kind = CaptureApiError::Kind;
using protocol::CaptureJournalRecord;
using protocol::CaptureLease;

namespace {

struct ClaimEnvelope {
  std::string status;
  std::optional<CaptureLease> data;  // absent or null: no job
};
constexpr auto json_record(const ClaimEnvelope*) {
  using T = ClaimEnvelope;
  return j::record<T>("SuccessEnvelope", j::field<&T::status>("status"), j::field<&T::data>("data"));
}

struct ResultEnvelope {
  std::string status;
  protocol::CaptureAck data;
};
constexpr auto json_record(const ResultEnvelope*) {
  using T = ResultEnvelope;
  return j::record<T>("SuccessEnvelope", j::field<&T::status>("status"), j::field<&T::data>("data"));
}

CaptureApiError capture_error(Kind kind, std::string message = {}) { return {kind, std::move(message), 0}; }

CaptureApiError transport_error(const base::net::Error& error) {
  switch (error.kind) {
    case base::net::ErrorKind::TooLarge: return capture_error(Kind::TooLarge);
    case base::net::ErrorKind::Timeout: return capture_error(Kind::Transport, "request timed out");
    case base::net::ErrorKind::Dns:
    case base::net::ErrorKind::Connect:
    case base::net::ErrorKind::Tls: return capture_error(Kind::Transport, "connection unavailable");
    default: return capture_error(Kind::Transport, "request failed");
  }
}

// One POST; the body of a 200 reply, else the failure.
boost::asio::awaitable<std::expected<std::string, CaptureApiError>> exchange(const CaptureClient& client,
                                                                             std::string_view path,
                                                                             std::string body) {
  base::net::RequestOptions options;
  options.timeout = client.options().request_timeout;
  options.connect_timeout = client.options().connect_timeout;
  options.max_body_bytes = kReplyLimit;
  options.tls = client.options().tls;
  auto sent = exact_close::api::post_to_service(client.api_base(), path, client.bearer_token(), std::move(body),
                                                std::move(options));
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::unexpected(transport_error(reply.error()));
  if (reply->status != 200) {
    CaptureApiError error = capture_error(Kind::Http, error_body_excerpt(reply->body));
    error.status = static_cast<std::uint16_t>(reply->status);
    co_return std::unexpected(std::move(error));
  }
  co_return std::move(reply->body);
}

template <class Envelope>
std::expected<Envelope, CaptureApiError> read_envelope(std::string_view body) {
  auto envelope = j::read_text<Envelope>(body);
  if (!envelope) return std::unexpected(capture_error(Kind::Invalid, "malformed response"));
  if (envelope->status != "success") return std::unexpected(capture_error(Kind::Invalid, "unexpected response status"));
  return std::move(*envelope);
}

void collect_strings(const j::Value& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_array() || value.is_object()) {
    std::size_t n = 0;
    for (const auto& item : value) {  // objects: values in ascending key order
      if (n++ == 10) break;
      collect_strings(item, out);
    }
  }
}

std::expected<void, CaptureApiError> remove_record(const journal::CaptureJournal& journal,
                                                   const CaptureJournalRecord& record) {
  auto removed = journal::remove_journal_record(journal, record.lease.job_id.text());
  if (!removed) return std::unexpected(capture_error(Kind::Invalid, removed.error()));
  return {};
}

}  // namespace

std::string CaptureApiError::text() const {
  switch (kind) {
    case Kind::Transport: return "capture transport: " + message;
    case Kind::Http: return fmt::format("capture HTTP {}: {}", status, message);
    case Kind::Invalid: return "invalid capture response: " + message;
    case Kind::TooLarge: return "capture response exceeds size limit";
  }
  return message;
}

std::expected<std::shared_ptr<const CaptureClient>, std::string> build_capture_client(std::string_view api_url,
                                                                                     std::string_view token,
                                                                                     CaptureClientOptions options) {
  if (token.empty() || token.size() > 4096) return std::unexpected(std::string("invalid capture API token"));
  auto checked = exact_close::api::validate_api_url(api_url);
  if (!checked) return std::unexpected(checked.error().text());
  return std::make_shared<const CaptureClient>(agent_token::api_v1_url(*checked), std::string(token),
                                               std::move(options));
}

std::string error_body_excerpt(std::string_view body) {
  constexpr std::string_view kFallback = "capture request failed";
  auto parsed = j::parse(body);
  if (!parsed) return std::string(kFallback);
  std::vector<std::string> strings;
  collect_strings(*parsed, strings);
  std::string joined;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += strings[i];
  }
  if (joined.empty()) return std::string(kFallback);
  return exact_close::api::text_excerpt(joined, kExcerptChars);
}

bool is_job_gone(const CaptureApiError& error) {
  if (error.kind != Kind::Http) return false;
  if (error.status == 404 || error.status == 409) return true;
  if (error.status != 400) return false;
  std::string lower = error.message;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("stale capture lease") != std::string::npos ||
         lower.find("capture job not found") != std::string::npos;
}

std::string result_body(const CaptureJournalRecord& record) {
  j::Ordered out = j::Ordered::object();
  out["job_id"] = record.lease.job_id.text();
  out["lease_id"] = record.lease.lease_id.text();
  out["fencing_token"] = record.lease.fencing_token;
  if (const auto* ok = std::get_if<protocol::SucceededResult>(&record.pending_result->value)) {
    out["status"] = "succeeded";
    out["candidates"] = j::to_json(ok->candidates);
  } else {
    out["status"] = "failed";
    out["error_kind"] = std::get<protocol::FailedResult>(record.pending_result->value).error_kind;
  }
  return j::dump(out);
}

boost::asio::awaitable<std::expected<std::optional<CaptureLease>, CaptureApiError>> claim_capture_job(
    const CaptureClient& client) {
  auto sending = exchange(client, kClaimPath, "{}");
  auto body = co_await std::move(sending);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto envelope = read_envelope<ClaimEnvelope>(*body);
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  if (!envelope->data) co_return std::optional<CaptureLease>();
  if (auto checked = protocol::check_capture_lease(*envelope->data); !checked)
    co_return std::unexpected(capture_error(Kind::Invalid, checked.error()));
  co_return std::move(envelope->data);
}

boost::asio::awaitable<std::expected<void, CaptureApiError>> post_capture_result(
    const CaptureClient& client, const journal::CaptureJournal& journal, const CaptureJournalRecord& record) {
  if (!record.pending_result) co_return std::unexpected(capture_error(Kind::Invalid, "capture result missing"));
  auto sending = exchange(client, kResultPath, result_body(record));
  auto body = co_await std::move(sending);
  std::expected<void, CaptureApiError> outcome;
  if (!body) {
    outcome = std::unexpected(std::move(body.error()));
  } else if (auto envelope = read_envelope<ResultEnvelope>(*body); !envelope) {
    outcome = std::unexpected(std::move(envelope.error()));
  }
  if (outcome || is_job_gone(outcome.error())) co_return remove_record(journal, record);
  co_return outcome;
}

}  // namespace app_lib::companion_core::memory_capture::api
