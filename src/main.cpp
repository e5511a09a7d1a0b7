#include "app_lib/lib/entry.hpp"
#include "base/net/tls.hpp"
#include "platform/lazy_library.hpp"

int main(int argc, char** argv) {
  // OpenSSL is loaded at its first use; its clean-up at exit is turned off as it loads.
  platform::on_crypto_loaded(&base::net::keep_tls_through_exit);
  return app_lib::lib::main(argc, argv);
}
