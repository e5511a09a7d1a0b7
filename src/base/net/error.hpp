#pragma once
// Failures of the network layer: a kind that callers branch on and a text that says what
// happened. The text never carries header values (tokens) or request bodies.
#include <cstdint>
#include <string>
#include <string_view>

namespace base::net {

enum class ErrorKind {
  InvalidUrl,       // the address cannot be used (not absolute, unsupported scheme, no host)
  InvalidRequest,   // a header name or value that may not be sent, an unknown method
  Dns,              // name resolution failed
  Connect,          // no TCP connection could be made
  Tls,              // TLS handshake or certificate verification failed
  Timeout,          // a time limit ran out
  Cancelled,        // the caller cancelled the operation
  HttpStatus,       // the peer answered with a status the operation does not accept
  TooLarge,         // a body, file or message exceeded its limit
  Protocol,         // the peer broke HTTP, WebSocket or event-stream rules
  Closed,           // the connection ended (end of stream, reset, already closed)
  Io,               // a local file could not be written, a callback failed
};

std::string_view error_kind_name(ErrorKind kind);  // "dns", "connect", "tls", "timeout", ...

struct Error {
  ErrorKind kind;
  std::string message;          // full human-readable text, e.g. "connect: Connection refused"
  unsigned http_status = 0;     // set for HttpStatus (and for a refused WebSocket upgrade)

  const std::string& text() const { return message; }
};

// The standard reason phrase of an HTTP status ("Internal Server Error"); unknown codes give
// "<unknown status code>".
std::string_view status_reason(unsigned status);
// "HTTP 500 Internal Server Error".
std::string status_line_text(unsigned status);

}  // namespace base::net
