#include "app_lib/companion_core/exact_close/api.hpp"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "app_lib/companion_core/agent_token.hpp"
#include "app_lib/companion_core/cli_runner/exact_close_summary.hpp"
#include "app_lib/companion_core/ws_client/ws_client.hpp"
#include "base/json/read.hpp"
#include "base/json/record.hpp"
#include "base/json/text.hpp"
#include "base/net/http.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::exact_close::api {

namespace j = base::json;
using Kind = ExactCloseApiError::Kind;

namespace {

constexpr std::string_view kApiMalformed = "malformed success envelope";
constexpr std::string_view kApiUnexpectedStatus = "unexpected response status";
constexpr std::string_view kApiGrantMismatch = "checkpoint grant does not match runtime";

ExactCloseApiError close_api_error(Kind kind, std::string message = {}) { return {kind, std::move(message), {}, {}, 0}; }

ExactCloseValidationError api_bounded(std::string_view field) {
  return {ExactCloseValidationError::Kind::InvalidBounded, std::string(field)};
}

std::string api_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool api_is_loopback_host(const boost::urls::url& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::name: return api_lower_ascii(url.encoded_host()) == "localhost";
    case boost::urls::host_type::ipv4: return url.host_ipv4_address().to_uint() == 0x7f000001u;
    case boost::urls::host_type::ipv6: return url.host_ipv6_address().is_loopback();
    default: return false;
  }
}

std::string_view api_strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

ExactCloseApiError api_transport_error(const base::net::Error& error) {
  switch (error.kind) {
    case base::net::ErrorKind::TooLarge: return close_api_error(Kind::SizeLimit);
    case base::net::ErrorKind::Timeout: return close_api_error(Kind::Transport, "request timed out");
    case base::net::ErrorKind::Dns:
    case base::net::ErrorKind::Connect:
    case base::net::ErrorKind::Tls: return close_api_error(Kind::Transport, "connection failed");
    default: return close_api_error(Kind::Transport, "request transport failed");
  }
}

void api_write_tuple(j::Ordered& out, const ExactCloseTuple& tuple) {
  out["conversation_id"] = tuple.conversation_id.text();
  out["runtime_session_id"] = tuple.runtime_session_id.text();
  out["execution_id"] = tuple.execution_id.text();
  out["runtime_generation"] = tuple.runtime_generation;
  out["close_generation"] = tuple.close_generation;
}

template <class T>
struct ApiEnvelopeParts {
  std::optional<std::string> status;
  std::optional<T> data;
};

}  // namespace

std::expected<std::string, ExactCloseValidationError> validate_api_url(std::string_view address) {
  const ExactCloseValidationError invalid{ExactCloseValidationError::Kind::InvalidApiUrl, {}};
  const std::string_view trimmed = base::text::trim_white_space(address);
  auto parsed = boost::urls::parse_absolute_uri(trimmed);
  if (!parsed) return std::unexpected(invalid);
  boost::urls::url url(*parsed);
  const std::string scheme = api_lower_ascii(url.scheme());
  if (!url.has_authority() || url.encoded_host().empty()) return std::unexpected(invalid);
  if (scheme == "http") {
    if (!api_is_loopback_host(url)) return std::unexpected(invalid);
  } else if (scheme != "https") {
    return std::unexpected(invalid);
  }
  if (url.has_userinfo() || url.has_query() || url.has_fragment()) return std::unexpected(invalid);
  url.normalize();  // scheme and host in lower case, dot segments and percent escapes settled
  const bool default_port = url.has_port() && ((scheme == "https" && url.port_number() == 443) ||
                                               (scheme == "http" && url.port_number() == 80));
  if (default_port || (url.has_port() && url.port().empty())) url.remove_port();
  std::string out = fmt::format("{}://{}{}", scheme, std::string_view(url.encoded_host_and_port()),
                                api_strip_trailing_slashes(url.encoded_path()));
  return std::string(api_strip_trailing_slashes(out));
}

std::string text_excerpt(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) base::text::next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

std::expected<std::shared_ptr<const ExactCloseClient>, ExactCloseApiError> build_api_client(std::string_view address,
                                                                                          std::string_view token,
                                                                                          ClientOptions options) {
  if (token.empty() || token.size() > kMaxTokenBytes) return std::unexpected(close_api_error(Kind::InvalidConfiguration));
  auto checked = validate_api_url(address);
  if (!checked) return std::unexpected(ExactCloseApiError::invalid_payload(checked.error()));
  return std::make_shared<const ExactCloseClient>(agent_token::api_v1_url(*checked), std::string(token),
                                                  std::move(options));
}

boost::asio::awaitable<std::expected<base::net::Response, base::net::Error>> post_to_service(
    std::string_view api_base, std::string_view path, std::string_view token, std::string body,
    base::net::RequestOptions options) {
  std::string url = fmt::format("{}/{}", api_strip_trailing_slashes(api_base), path);
  base::net::Headers headers{
      {"Authorization", "Bearer " + std::string(token)},
      {"Content-Type", "application/json"},
      {std::string(ws_client::kProtocolHeader), std::string(ws_client::kProtocolValue)},
  };
  options.max_redirects = 0;
  return base::net::request("POST", std::move(url), std::move(headers), std::move(body), std::move(options));
}

boost::asio::awaitable<std::expected<RawReply, ExactCloseApiError>> exchange(const ExactCloseClient& client,
                                                                             std::string_view path,
                                                                             std::span<const unsigned> accepted,
                                                                             std::string body) {
  base::net::RequestOptions options;
  options.timeout = client.options().request_timeout;
  options.connect_timeout = client.options().connect_timeout;
  options.max_body_bytes = kReplyLimit;
  options.tls = client.options().tls;
  auto sent = post_to_service(client.api_base(), path, client.bearer_token(), std::move(body), std::move(options));
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::unexpected(api_transport_error(reply.error()));
  if (std::find(accepted.begin(), accepted.end(), reply->status) != accepted.end())
    co_return RawReply{reply->status, std::move(reply->body)};

  const auto envelope = read_error_envelope(reply->body);
  std::optional<std::string> code;
  if (envelope && envelope->code) code = text_excerpt(*envelope->code, kCodeChars);
  ExactCloseApiError error;
  if (reply->status == 409) {
    error = close_api_error(Kind::Conflict, envelope ? text_excerpt(envelope->error, kMessageChars) : "exact close conflict");
  } else {
    error = close_api_error(Kind::HttpStatus,
                      envelope ? text_excerpt(envelope->error, kMessageChars) : "exact close request failed");
    error.status = static_cast<std::uint16_t>(reply->status);
  }
  error.code = std::move(code);
  co_return std::unexpected(std::move(error));
}

std::optional<ErrorEnvelope> read_error_envelope(std::string_view body) {
  auto doc = j::Document::parse(body);
  if (!doc) return std::nullopt;
  try {
    const j::Node root = (*doc)->root();
    ErrorEnvelope out;
    auto read_code = [&](const j::Node& node) {
      if (!node.is_null()) out.code = j::read_string(node);
    };
    if (root.kind() == j::Kind::array) {
      const std::size_t n = root.size();
      if (n < 1 || n > 2) return std::nullopt;
      out.error = j::read_string(root.element(0));
      if (n == 2) read_code(root.element(1));
      return out;
    }
    bool seen_error = false;
    bool seen_code = false;
    for (const auto& member : j::expect_object(root)) {
      if (member.key == "error") {
        if (seen_error) return std::nullopt;
        seen_error = true;
        out.error = j::read_string(member.value);
      } else if (member.key == "code") {
        if (seen_code) return std::nullopt;
        seen_code = true;
        read_code(member.value);
      }
    }
    if (!seen_error) return std::nullopt;
    return out;
  } catch (const j::ReadError&) {
    return std::nullopt;
  }
}

template <class T>
std::expected<T, ExactCloseApiError> read_success_envelope(std::string_view body) {
  const auto malformed = ExactCloseApiError::invalid_response(kApiMalformed);
  auto doc = j::Document::parse(body);
  if (!doc) return std::unexpected(malformed);
  ApiEnvelopeParts<T> parts;
  auto read_data = [&](const j::Node& node) {
    T value{};
    j::read_value(node, value);
    parts.data = std::move(value);
  };
  try {
    const j::Node root = (*doc)->root();
    if (root.kind() == j::Kind::array) {
      if (root.size() != 2) return std::unexpected(malformed);
      parts.status = j::read_string(root.element(0));
      read_data(root.element(1));
    } else {
      for (const auto& member : j::expect_object(root)) {
        if (member.key == "status") {
          if (parts.status) return std::unexpected(malformed);
          parts.status = j::read_string(member.value);
        } else if (member.key == "data") {
          if (parts.data) return std::unexpected(malformed);
          read_data(member.value);
        }
      }
    }
  } catch (const j::ReadError&) {
    return std::unexpected(malformed);
  }
  if (!parts.status || !parts.data) return std::unexpected(malformed);
  if (*parts.status != "success") return std::unexpected(ExactCloseApiError::invalid_response(kApiUnexpectedStatus));
  return std::move(*parts.data);
}

template std::expected<CheckpointDecision, ExactCloseApiError> read_success_envelope<CheckpointDecision>(
    std::string_view);
template std::expected<CloseAckData, ExactCloseApiError> read_success_envelope<CloseAckData>(std::string_view);
template std::expected<FailureAckData, ExactCloseApiError> read_success_envelope<FailureAckData>(std::string_view);
template std::expected<RecoveryData, ExactCloseApiError> read_success_envelope<RecoveryData>(std::string_view);
template std::expected<ExtractionAckData, ExactCloseApiError> read_success_envelope<ExtractionAckData>(
    std::string_view);

// ---- bodies ----

std::string checkpoint_body(const CheckpointRequest& request) {
  j::Ordered out = j::Ordered::object();
  out["protocol_version"] = request.protocol_version;
  out["conversation_id"] = request.conversation_id.text();
  out["runtime_session_id"] = request.runtime_session_id.text();
  out["execution_id"] = request.execution_id.text();
  out["runtime_generation"] = request.runtime_generation;
  return j::dump(out);
}

std::string close_body(const ExactCloseTuple& tuple, std::string_view canonical_summary) {
  j::Ordered out = j::Ordered::object();
  out["protocol_version"] = 2;
  out["action"] = "close";
  api_write_tuple(out, tuple);
  out["summary"] = std::string(canonical_summary);
  return j::dump(out);
}

std::string failure_body(const ExactCloseTuple& tuple, CloseFailureCode code, std::string_view canonical_detail) {
  j::Ordered out = j::Ordered::object();
  out["protocol_version"] = 2;
  api_write_tuple(out, tuple);
  out["failure_code"] = std::string(text_of(code));
  out["failure_detail"] = std::string(canonical_detail);
  return j::dump(out);
}

std::string recovery_body(const ExactCloseTuple& tuple) {
  j::Ordered out = j::Ordered::object();
  out["protocol_version"] = 2;
  api_write_tuple(out, tuple);
  return j::dump(out);
}

std::string extraction_body(const CanonicalUuid& close_id, const CanonicalUuid& lease_id, ExtractionOutcome outcome,
                            std::string_view error) {
  j::Ordered out = j::Ordered::object();
  out["close_id"] = close_id.text();
  out["lease_id"] = lease_id.text();
  out["status"] = std::string(text_of(outcome));
  if (!error.empty()) out["error"] = std::string(error);
  return j::dump(out);
}

// ---- requests ----

namespace {

constexpr std::array<unsigned, 1> kApiOk{200};
constexpr std::array<unsigned, 2> kApiOkOrCreated{200, 201};

// The reply's data read from the envelope of an accepted status.
template <class T>
boost::asio::awaitable<ApiResult<T>> api_post_and_read(const ExactCloseClient& client, std::string_view path,
                                                   std::span<const unsigned> accepted, std::string body) {
  auto sent = exchange(client, path, accepted, std::move(body));
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_success_envelope<T>(reply->body);
}

std::optional<ExactCloseApiError> api_session_id_error(const ExactCloseTuple& tuple) {
  if (cli_session_id_in_bounds(tuple.cli_session_id)) return std::nullopt;
  return ExactCloseApiError::invalid_payload(api_bounded("cli_session_id"));
}

template <class T>
boost::asio::awaitable<StoppedOr<T>> api_race_stop(base::async::StopToken stop, boost::asio::awaitable<ApiResult<T>> call) {
  auto raced = base::async::until_stopped(std::move(stop), std::move(call));
  co_return co_await std::move(raced);
}

}  // namespace

boost::asio::awaitable<ApiResult<CheckpointDecision>> post_conversation_checkpoint(const ExactCloseClient& client,
                                                                                   CheckpointRequest request) {
  auto call = api_post_and_read<CheckpointDecision>(client, kCheckpointPath, kApiOk, checkpoint_body(request));
  auto decision = co_await std::move(call);
  if (!decision) co_return decision;
  if (const auto* grant = std::get_if<cli_runner::checkpoint::SummarizeCheckpoint>(&decision->value)) {
    const ExactCloseTuple& t = grant->request.tuple;
    const bool same_runtime = t.conversation_id == request.conversation_id &&
                              t.runtime_session_id == request.runtime_session_id &&
                              t.execution_id == request.execution_id &&
                              t.runtime_generation == request.runtime_generation;
    if (!same_runtime || char_count(grant->previous_summary) > kPreviousSummaryChars ||
        char_count(grant->anchor.first_user_excerpt) > kExcerptChars)
      co_return std::unexpected(ExactCloseApiError::invalid_response(kApiGrantMismatch));
  }
  co_return decision;
}

boost::asio::awaitable<ApiResult<CloseAckData>> post_conversation_close(const ExactCloseClient& client,
                                                                        ExactCloseTuple tuple, std::string summary) {
  if (auto error = api_session_id_error(tuple)) co_return std::unexpected(std::move(*error));
  auto canonical = cli_runner::exact_close_summary::canonical_summary(summary);
  if (!canonical) co_return std::unexpected(ExactCloseApiError::invalid_payload(canonical.error()));
  const std::string digest = summary_digest(*canonical);
  auto call = api_post_and_read<CloseAckData>(client, kClosePath, kApiOkOrCreated, close_body(tuple, *canonical));
  auto ack = co_await std::move(call);
  if (!ack) co_return ack;
  if (auto error = check_recovery_reply(ack->recovery, tuple)) co_return std::unexpected(std::move(*error));
  if (auto error = accept_close_ack(*ack, digest)) co_return std::unexpected(std::move(*error));
  co_return ack;
}

boost::asio::awaitable<ApiResult<FailureAckData>> post_close_failure(const ExactCloseClient& client,
                                                                     ExactCloseTuple tuple, CloseFailureCode code,
                                                                     std::string detail) {
  if (auto error = api_session_id_error(tuple)) co_return std::unexpected(std::move(*error));
  auto canonical = canonical_failure_detail(detail);
  if (!canonical) co_return std::unexpected(ExactCloseApiError::invalid_payload(canonical.error()));
  auto call = api_post_and_read<FailureAckData>(client, kFailurePath, kApiOk, failure_body(tuple, code, *canonical));
  auto ack = co_await std::move(call);
  if (!ack) co_return ack;
  if (auto error = check_recovery_reply(ack->recovery, tuple)) co_return std::unexpected(std::move(*error));
  if (auto error = accept_failure_ack(*ack)) co_return std::unexpected(std::move(*error));
  co_return ack;
}

boost::asio::awaitable<ApiResult<RecoveryData>> post_close_recovery(const ExactCloseClient& client,
                                                                    ExactCloseTuple tuple) {
  if (auto error = api_session_id_error(tuple)) co_return std::unexpected(std::move(*error));
  auto call = api_post_and_read<RecoveryData>(client, kRecoveryPath, kApiOk, recovery_body(tuple));
  auto data = co_await std::move(call);
  if (!data) co_return data;
  if (auto error = check_recovery_reply(*data, tuple)) co_return std::unexpected(std::move(*error));
  co_return data;
}

boost::asio::awaitable<ApiResult<bool>> post_close_extraction(const ExactCloseClient& client, CanonicalUuid close_id,
                                                              CanonicalUuid lease_id, ExtractionOutcome outcome,
                                                              std::string error) {
  if (char_count(error) > kExtractionErrorChars || error.find('\0') != std::string::npos)
    co_return std::unexpected(close_api_error(Kind::InvalidConfiguration));
  auto call = api_post_and_read<ExtractionAckData>(client, kExtractionPath, kApiOk,
                                               extraction_body(close_id, lease_id, outcome, error));
  auto ack = co_await std::move(call);
  if (!ack) co_return std::unexpected(std::move(ack.error()));
  co_return ack->changed;
}

boost::asio::awaitable<StoppedOr<CheckpointDecision>> post_conversation_checkpoint(const ExactCloseClient& client,
                                                                                   CheckpointRequest request,
                                                                                   base::async::StopToken stop) {
  return api_race_stop(std::move(stop), post_conversation_checkpoint(client, request));
}

boost::asio::awaitable<StoppedOr<CloseAckData>> post_conversation_close(const ExactCloseClient& client,
                                                                        ExactCloseTuple tuple, std::string summary,
                                                                        base::async::StopToken stop) {
  return api_race_stop(std::move(stop), post_conversation_close(client, std::move(tuple), std::move(summary)));
}

boost::asio::awaitable<StoppedOr<FailureAckData>> post_close_failure(const ExactCloseClient& client,
                                                                     ExactCloseTuple tuple, CloseFailureCode code,
                                                                     std::string detail, base::async::StopToken stop) {
  return api_race_stop(std::move(stop), post_close_failure(client, std::move(tuple), code, std::move(detail)));
}

boost::asio::awaitable<StoppedOr<RecoveryData>> post_close_recovery(const ExactCloseClient& client,
                                                                    ExactCloseTuple tuple, base::async::StopToken stop) {
  return api_race_stop(std::move(stop), post_close_recovery(client, std::move(tuple)));
}

boost::asio::awaitable<StoppedOr<bool>> post_close_extraction(const ExactCloseClient& client, CanonicalUuid close_id,
                                                              CanonicalUuid lease_id, ExtractionOutcome outcome,
                                                              std::string error, base::async::StopToken stop) {
  return api_race_stop(std::move(stop), post_close_extraction(client, close_id, lease_id, outcome, std::move(error)));
}

}  // namespace app_lib::companion_core::exact_close::api
