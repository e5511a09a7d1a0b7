#include "app_lib/lib/entry.hpp"
#include "base/net/tls.hpp"

int main(int argc, char** argv) {
  base::net::keep_tls_through_exit();
  return app_lib::lib::main(argc, argv);
}
