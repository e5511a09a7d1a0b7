#pragma once
// The Claude vendor's OAuth validation endpoint on loopback: POST /api/oauth/validate with a
// bearer token, answered by the status the test gives that token (default 401), recording the
// tokens it was asked about in order.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "peers/test_server.hpp"

namespace peers {

class FakeClaudeVendor {
 public:
  FakeClaudeVendor() {
    server_.set_http_handler([this](const HttpRequest& request) {
      std::lock_guard lock(mutex_);
      const std::string auth = request.header("Authorization").value_or("");
      const std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
      asked_.push_back(token);
      requests_.push_back(request);
      if (request.method != "POST" || request.target != "/api/oauth/validate") return HttpResponse::text("", 404);
      auto it = answers_.find(token);
      return HttpResponse::text("{}", it == answers_.end() ? 401 : it->second);
    });
  }
  void answer(const std::string& token, unsigned status) {
    std::lock_guard lock(mutex_);
    answers_[token] = status;
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string validation_url() const { return server_.http_url("/api/oauth/validate"); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, unsigned> answers_;
  std::vector<std::string> asked_;
  std::vector<HttpRequest> requests_;
  TestServer server_;  // last: stopped before the state its handler uses
};

}  // namespace peers
