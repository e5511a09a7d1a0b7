#pragma once
// The agent sign-ins the loopback test service hands out: the account's agent-token endpoints
// under /api/v1/auth/ (mint, revoke one, revoke all), answered for one account token. Mounted on
// a peers::TestServer through its HTTP handler; requests it does not know go to `fallback`.
//
//   peers::AgentSignIns sign_ins("tok-account");   (before the service, which must stop first)
//   peers::TestServer service;
//   service.set_http_handler(sign_ins.handler());
//   ... an execution start now gets "agent-secret-1" as its agent's token ...
//   EXPECT_EQ(sign_ins.minted(), 1u);
//
// Thread-safe: the handler runs on the server's thread, the counters are read from any thread.
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "peers/test_server.hpp"

namespace peers {

class AgentSignIns {
 public:
  explicit AgentSignIns(std::string account_token, HttpHandler fallback = {});

  // The handler to install on the service (it refers to this object, which must outlive it).
  HttpHandler handler();
  // Answers one request: a recognised agent-token request, else the fallback's answer (404).
  HttpResponse answer(const HttpRequest& request);

  // Tokens handed out, ids revoked one by one, and revoke-all requests so far.
  std::size_t minted() const;
  std::vector<std::string> revoked() const;
  std::size_t revoke_all_requests() const;
  // Minted tokens not revoked since (the companion keeps one spare ahead of need).
  std::size_t outstanding() const;

 private:
  std::string account_token_;
  HttpHandler fallback_;
  mutable std::mutex mutex_;
  std::size_t minted_ = 0;
  std::size_t revoke_all_ = 0;
  std::vector<std::string> revoked_;
  std::set<std::string> live_;
};

}  // namespace peers
