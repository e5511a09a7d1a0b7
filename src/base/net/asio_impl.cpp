// The one unit that compiles the non-template parts of Asio (with its TLS streams) and Beast; the
// rest of the program is built with their separate-compilation switches. Asio's TLS context is in
// asio_ssl_context.cpp.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/detail/impl/engine.ipp>
#include <boost/asio/ssl/impl/error.ipp>
#include <boost/asio/ssl/impl/host_name_verification.ipp>
#include <boost/asio/ssl/impl/rfc2818_verification.ipp>
#include <boost/beast/src.hpp>
