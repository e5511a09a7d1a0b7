// The one unit that compiles the non-template parts of Asio (with its TLS layer) and Beast; the
// rest of the program is built with their separate-compilation switches.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
