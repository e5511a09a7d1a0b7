#include "peers/fake_memory_service.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace peers {

namespace {

constexpr std::string_view kBase = "/api/v1/";
constexpr std::string_view kCloseId = "0000000c-0000-4000-8000-00000000000c";
constexpr std::string_view kEntryId = "0000000e-0000-4000-8000-00000000000e";

}  // namespace

FakeMemoryService::FakeMemoryService(Options options) : server_(TestServer::Options{options.tls}) {
  server_.set_http_handler([this](const HttpRequest& r) { return answer(r); });
}

std::string FakeMemoryService::address() const { return server_.http_url(""); }

std::string FakeMemoryService::localhost_address() const {
  return fmt::format("{}://localhost:{}", server_.tls() ? "https" : "http", server_.port());
}

void FakeMemoryService::on(std::string path, Route route) {
  std::lock_guard lock(mutex_);
  routes_[std::move(path)] = std::move(route);
}

std::string FakeMemoryService::sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

void FakeMemoryService::queue_capture_job(nlohmann::json lease) {
  std::lock_guard lock(mutex_);
  leases_.push_back(std::move(lease));
}

nlohmann::json FakeMemoryService::capture_lease(std::string_view job_id, std::string_view expires_at,
                                                nlohmann::json source_packet) {
  return {{"job_id", job_id},
          {"lease_id", "0000001e-0000-4000-8000-00000000001e"},
          {"fencing_token", 7},
          {"attempt", 1},
          {"expires_at", expires_at},
          {"source_packet", std::move(source_packet)},
          {"extractor_version", "capture-1"},
          {"candidate_schema_version", 3},
          {"extraction_config", nlohmann::json::object()}};
}

std::vector<HttpRequest> FakeMemoryService::requests_to(std::string_view path) const {
  std::vector<HttpRequest> out;
  const std::string target = std::string(kBase) + std::string(path);
  for (auto& request : server_.requests())
    if (request.target == target) out.push_back(request);
  return out;
}

nlohmann::json FakeMemoryService::success(const nlohmann::json& data) {
  return {{"status", "success"}, {"data", data}};
}

nlohmann::json FakeMemoryService::recovery_for(const nlohmann::json& request, std::string_view close_status) {
  nlohmann::json out = {{"close_id", kCloseId},
                        {"close_status", close_status},
                        {"canonical_close_finalized", false},
                        {"failure_code", nullptr},
                        {"failure_detail", ""},
                        {"failed_at", nullptr},
                        {"memory_entry_id", nullptr},
                        {"summary_receipt", nullptr},
                        {"extraction_status", "not_requested"},
                        {"extraction_attempt_count", 0},
                        {"extraction_lease", nullptr},
                        {"extraction_error", ""}};
  for (const char* key : {"conversation_id", "runtime_session_id", "execution_id", "runtime_generation",
                          "close_generation"}) {
    if (request.is_object() && request.contains(key)) out[key] = request[key];
  }
  return out;
}

HttpResponse FakeMemoryService::answer(const HttpRequest& request) {
  std::string_view target = request.target;
  if (request.method != "POST" || !target.starts_with(kBase)) return HttpResponse::text("not found", 404);
  const std::string path(target.substr(kBase.size()));
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded()) body = nullptr;
  Route route;
  {
    std::lock_guard lock(mutex_);
    if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
  }
  if (route) return route(body);

  if (path == "memory/conversation-checkpoint/")
    return HttpResponse::json(success({{"action", "skip"}, {"reason", "nothing new"}}));
  if (path == "memory/conversation-close/") {
    nlohmann::json data = recovery_for(body, "finalized");
    data["canonical_close_finalized"] = true;
    data["memory_entry_id"] = kEntryId;
    const std::string summary = body.is_object() && body["summary"].is_string() ? body["summary"].get<std::string>() : "";
    data["summary_receipt"] = {{"close_id", kCloseId}, {"memory_entry_id", kEntryId}, {"summary_digest", sha256_hex(summary)}};
    data["stored"] = true;
    data["created"] = true;
    return HttpResponse::json(success(data), 201);
  }
  if (path == "memory/close-failure/") {
    nlohmann::json data = recovery_for(body, "failed");
    data["failure_code"] = body.is_object() ? body.value("failure_code", nlohmann::json()) : nullptr;
    data["failure_detail"] = body.is_object() ? body.value("failure_detail", "") : "";
    data["failed_at"] = "2026-12-17T19:00:00Z";
    data["changed"] = true;
    return HttpResponse::json(success(data));
  }
  if (path == "memory/close-recovery/") return HttpResponse::json(success(recovery_for(body, "requested")));
  if (path == "memory/close-extraction/") return HttpResponse::json(success({{"changed", true}}));
  if (path == "memory/capture-jobs/claim/") {
    std::lock_guard lock(mutex_);
    if (leases_.empty()) return HttpResponse::json(success(nullptr));
    nlohmann::json lease = std::move(leases_.front());
    leases_.pop_front();
    return HttpResponse::json(success(lease));
  }
  if (path == "memory/capture-jobs/result/") {
    const nlohmann::json job = body.is_object() ? body.value("job_id", nlohmann::json("")) : nlohmann::json("");
    return HttpResponse::json(success({{"job_id", job}, {"capture_status", "recorded"}}));
  }
  return HttpResponse::text("not found", 404);
}

}  // namespace peers
