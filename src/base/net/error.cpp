#include "base/net/error.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace base::net {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidUrl: return "invalid url";
    case ErrorKind::InvalidRequest: return "invalid request";
    case ErrorKind::Dns: return "dns";
    case ErrorKind::Connect: return "connect";
    case ErrorKind::Tls: return "tls";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::HttpStatus: return "http status";
    case ErrorKind::TooLarge: return "too large";
    case ErrorKind::Protocol: return "protocol";
    case ErrorKind::Closed: return "closed";
    case ErrorKind::Io: return "io";
  }
  return "unknown";
}

std::string_view status_reason(unsigned status) {
  namespace http = boost::beast::http;
  if (status > 999) return "<unknown status code>";
  auto known = http::int_to_status(status);
  if (known == http::status::unknown) return "<unknown status code>";
  auto text = http::obsolete_reason(known);
  return {text.data(), text.size()};
}

std::string status_line_text(unsigned status) {
  return fmt::format("HTTP {} {}", status, status_reason(status));
}

}  // namespace base::net
