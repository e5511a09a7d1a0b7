#pragma once
// A fake of the service's memory endpoints on loopback (plain HTTP, or HTTPS with a certificate
// made at start), answering the exact-close calls the way the service does:
//   POST /api/v1/memory/conversation-checkpoint/  {"status":"success","data":{"action":"skip",...}}
//   POST /api/v1/memory/conversation-close/       the close finalised, summary stored, its digest
//   POST /api/v1/memory/close-failure/            the close failed with the code and detail sent
//   POST /api/v1/memory/close-recovery/           the close still requested
//   POST /api/v1/memory/close-extraction/         {"changed": true}
//   POST /api/v1/memory/capture-jobs/claim/       the next queued capture lease, else data null
//   POST /api/v1/memory/capture-jobs/result/      {"job_id": <as sent>, "capture_status": "recorded"}
// Replies echo the identity of the request. A test replaces any route's answer with `on(path)`;
// every request is recorded (target, headers, body).
//
//   peers::FakeMemoryService service({.tls = true});
//   auto client = build_api_client(service.address(), "token", {.tls = service.trust()});
//   service.on("memory/close-recovery/", [](const nlohmann::json& body) {
//     return peers::HttpResponse::json({{"error", "gone"}}, 404); });
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/test_server.hpp"

namespace peers {

class FakeMemoryService {
 public:
  struct Options {
    bool tls = false;
  };
  using Route = std::function<HttpResponse(const nlohmann::json& body)>;

  FakeMemoryService() : FakeMemoryService(Options{}) {}
  explicit FakeMemoryService(Options options);

  // The service address the client is given: "http(s)://127.0.0.1:<port>" (no "/api/v1").
  std::string address() const;
  // "https://localhost:<port>" (the certificate names localhost too).
  std::string localhost_address() const;
  const std::string& certificate_pem() const { return server_.certificate_pem(); }
  TestServer& server() { return server_; }

  // Replaces the answer of one endpoint (path relative to /api/v1/, e.g.
  // "memory/close-recovery/"). The body is the request's JSON (null when it is no JSON).
  void on(std::string path, Route route);

  // Every request so far, in order; those to one endpoint (path relative to /api/v1/).
  std::vector<HttpRequest> requests() const { return server_.requests(); }
  std::vector<HttpRequest> requests_to(std::string_view path) const;

  // Capture jobs handed out by the claim endpoint, one per claim, in order.
  void queue_capture_job(nlohmann::json lease);
  // A valid lease: attempt 1, fencing token 7, schema 3, extractor "capture-1", no settings.
  static nlohmann::json capture_lease(std::string_view job_id, std::string_view expires_at,
                                      nlohmann::json source_packet = nlohmann::json::object());

  // The default answers, for a test that changes one member of them.
  static nlohmann::json recovery_for(const nlohmann::json& request, std::string_view close_status);
  static nlohmann::json success(const nlohmann::json& data);
  static std::string sha256_hex(std::string_view bytes);

 private:
  HttpResponse answer(const HttpRequest& request);
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::deque<nlohmann::json> leases_;
  // Last, so it is stopped (its thread joined) before the routes it answers from are destroyed.
  TestServer server_;
};

}  // namespace peers
