#pragma once
// The service's browser sign-in, on loopback, for trying sign-in by hand and for tests:
//   GET  /api/v1/auth/desktop/authorize/?port=P&state=S&code_challenge=C&code_challenge_method=S256
//        a page with one link per account; each goes to http://127.0.0.1:P/cb?code=…&state=S
//        ("Deny" goes back with error=oauth_cancelled)
//   POST /api/v1/auth/desktop/token/ {"code","code_verifier"}  -> {"token"} once per code, when the
//        verifier's S256 challenge is the one the authorize page was given
//   GET  /api/v1/auth/user/ (Bearer token)                    -> {"id"} of the token's account
//   POST /api/v1/auth/logout/                                 -> {} (the token stops working)
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "peers/test_server.hpp"

namespace peers {

class SignInService {
 public:
  // The accounts offered on the authorize page, by id.
  explicit SignInService(std::vector<std::string> accounts = {"alice", "bob"});

  HttpHandler handler();
  HttpResponse answer(const HttpRequest& request);

  // The account of a token, or empty when the token is unknown or signed out.
  std::string account_of(const std::string& token) const;

 private:
  struct Grant {
    std::string account;
    std::string challenge;
  };
  HttpResponse authorize(const HttpRequest& request);
  HttpResponse exchange(const HttpRequest& request);

  std::vector<std::string> accounts_;
  mutable std::mutex mutex_;
  std::map<std::string, Grant> grants_;         // by code
  std::map<std::string, std::string> tokens_;  // token -> account
  unsigned issued_ = 0;
};

}  // namespace peers
