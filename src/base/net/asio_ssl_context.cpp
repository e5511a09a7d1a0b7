// Asio's TLS context, for code that makes one (the tests' TLS servers). It initialises OpenSSL's
// TLS layer when a program that contains it starts, so the program's own TLS does without it
// (base/net/tls.cpp) and this unit is linked only where something uses it.
#include <boost/asio/ssl/detail/impl/openssl_init.ipp>
#include <boost/asio/ssl/impl/context.ipp>
