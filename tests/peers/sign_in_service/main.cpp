// The service's browser sign-in on loopback, to try sign-in by hand:
//   build/tests/korvel-sign-in-service [--accounts alice,bob]
// prints the service's address and serves until interrupted. Run the program with
// KORVEL_SERVICE_ORIGIN set to that address and start a sign-in with
//   scripts/page desktop_sign_in_start '{"apiUrl": "<address>"}'
// The browser opens the authorize page; choosing an account returns to the program.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "peers/sign_in_service.hpp"
#include "peers/test_server.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> accounts = {"alice", "bob"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--accounts" && i + 1 < argc) {
      accounts.clear();
      std::string list = argv[++i];
      for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) accounts.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
    } else {
      std::fprintf(stderr, "usage: korvel-sign-in-service [--accounts a,b]\n");
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's thread starts

  peers::SignInService service(accounts);
  peers::TestServer server;
  server.set_http_handler(service.handler());
  std::printf("%s\n", server.http_url("").c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
