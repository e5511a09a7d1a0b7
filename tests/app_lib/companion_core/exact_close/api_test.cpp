#include "app_lib/companion_core/exact_close/api.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/runtime.hpp"
#include "base/async/test_loop.hpp"
#include "base/net/tls.hpp"
#include "exact_close_fixtures.hpp"
#include "peers/fake_memory_service.hpp"

namespace app_lib::companion_core::exact_close::api {
namespace {

namespace fx = exact_close_fixtures;
using namespace std::chrono_literals;
using nlohmann::json;
using peers::FakeMemoryService;
using peers::HttpResponse;

constexpr std::string_view kToken = "account-token-1";

std::string error_text(const ExactCloseApiError& e) { return e.text(); }

TEST(ExactCloseApiUrl, AddressesAreCheckedAndNormalised) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> out;
  };
  const Case cases[] = {
      {"  https://api.example.com/base///  ", "https://api.example.com/base"},
      {"https://api.example.com/", "https://api.example.com"},
      {"HTTPS://API.Example.COM:443/x/", "https://api.example.com/x"},
      {"https://api.example.com:8443", "https://api.example.com:8443"},
      {"http://localhost:8000/", "http://localhost:8000"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://[::1]:9/", "http://[::1]:9"},
      {"http://10.0.0.5", std::nullopt},
      {"http://192.168.1.2:80", std::nullopt},
      {"http://api.example.com", std::nullopt},
      {"ftp://api.example.com", std::nullopt},
      {"https://user@api.example.com", std::nullopt},
      {"https://user:pw@api.example.com", std::nullopt},
      {"https://api.example.com/?q=1", std::nullopt},
      {"https://api.example.com/#top", std::nullopt},
      {"api.example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = validate_api_url(c.in);
    if (c.out) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, *c.out) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().text(), "invalid exact-close API URL") << c.in;
    }
  }
}

TEST(ExactCloseApiClient, ConstructionChecksTokenThenAddress) {
  EXPECT_EQ(build_api_client("  https://a.example/base/// ", "t").value()->api_base(), "https://a.example/base/api/v1");
  EXPECT_EQ(build_api_client("https://a.example/api/v1/", "t").value()->api_base(), "https://a.example/api/v1");
  EXPECT_TRUE(build_api_client("https://a.example", std::string(4096, 't')).has_value());
  EXPECT_EQ(error_text(build_api_client("https://a.example", "").error()), "invalid exact-close API configuration");
  EXPECT_EQ(error_text(build_api_client("https://a.example", std::string(4097, 't')).error()),
            "invalid exact-close API configuration");
  EXPECT_EQ(error_text(build_api_client("http://a.example", "t").error()),
            "invalid exact-close payload: invalid exact-close API URL");
}

TEST(ExactCloseApiClient, ErrorDisplayForms) {
  ExactCloseApiError conflict{ExactCloseApiError::Kind::Conflict, "already closed", {}, "close_conflict", 0};
  EXPECT_EQ(conflict.text(), "exact-close conflict Some(\"close_conflict\"): already closed");
  conflict.code = std::nullopt;
  EXPECT_EQ(conflict.text(), "exact-close conflict None: already closed");
  ExactCloseApiError http{ExactCloseApiError::Kind::HttpStatus, "m", {}, std::string("a\"b\\c\t\n\r") + '\0' + "\x01", 502};
  EXPECT_EQ(http.text(), "exact-close HTTP 502 Some(\"a\\\"b\\\\c\\t\\n\\r\\0\\u{1}\"): m");
  EXPECT_EQ(text_excerpt("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(text_excerpt("ab", 5), "ab");
}

TEST(ExactCloseApiEnvelope, SuccessAndErrorEnvelopes) {
  auto recovery = [](std::string_view body) { return read_success_envelope<ExtractionAckData>(body); };
  EXPECT_TRUE(recovery(R"({"data":{"changed":true,"x":1},"status":"success","extra":[]} )").value().changed);
  EXPECT_FALSE(recovery(R"(["success",{"changed":false}])").value().changed);
  EXPECT_EQ(error_text(recovery(R"({"status":"ok","data":{"changed":true}})").error()),
            "invalid exact-close response: unexpected response status");
  for (std::string_view bad : {R"({"status":"success"})", R"({"status":"success","data":{}})",
                               R"({"status":"success","data":{"changed":true}} x)", R"(["success"])", "",
                               R"({"status":"success","status":"success","data":{"changed":true}})"}) {
    EXPECT_EQ(error_text(recovery(bad).error()), "invalid exact-close response: malformed success envelope") << bad;
  }

  EXPECT_EQ(read_error_envelope(R"({"error":"e","code":"c"})")->code, "c");
  EXPECT_EQ(read_error_envelope(R"({"error":"e"})")->code, std::nullopt);
  EXPECT_EQ(read_error_envelope(R"(["e",null])")->error, "e");
  EXPECT_EQ(read_error_envelope(R"({"error":""})")->error, "");
  EXPECT_FALSE(read_error_envelope(R"({"error":"e"} trailing)"));
  EXPECT_FALSE(read_error_envelope(R"({"code":"c"})"));
  EXPECT_FALSE(read_error_envelope("not json"));
}

// The client against the fake service on loopback, over plain HTTP or HTTPS.
class ExactCloseApiTest : public ::testing::TestWithParam<bool> {
 protected:
  ExactCloseApiTest() : service(FakeMemoryService::Options{GetParam()}) {}

  ClientOptions options(std::chrono::milliseconds timeout = kRequestTimeout) {
    ClientOptions out;
    out.request_timeout = timeout;
    if (service.server().tls()) {
      auto tls = base::net::TlsContext::create({.system_roots = false, .extra_ca_pem = service.certificate_pem()});
      out.tls = *tls;
    }
    return out;
  }
  std::shared_ptr<const ExactCloseClient> client(std::chrono::milliseconds timeout = kRequestTimeout) {
    return build_api_client(service.address(), kToken, options(timeout)).value();
  }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return loop.run(std::move(aw));
  }

  // Runs the loop on real events until `done` holds.
  template <class Done>
  void drive_until(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + peers::kWaitTimeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) throw peers::WaitTimeout("exact-close api: not reached");
      loop.io().restart();
      loop.io().run_one_for(20ms);
    }
  }

  json last_body() { return json::parse(service.requests().back().body); }

  FakeMemoryService service;
  base::async::TestLoop loop;
};

INSTANTIATE_TEST_SUITE_P(Transports, ExactCloseApiTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

TEST_P(ExactCloseApiTest, RecoverySendsTheExactRequest) {
  auto c = client();
  auto data = run(post_close_recovery(*c, fx::tuple()));
  ASSERT_TRUE(data.has_value()) << data.error().text();
  EXPECT_EQ(data->close_status, CloseStatus::requested);
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/memory/close-recovery/");
  EXPECT_EQ(r.header("authorization"), "Bearer account-token-1");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("x-korvel-protocol"), "uipacuk-puukd-p4");
  EXPECT_EQ(r.body, R"({"protocol_version":2,"conversation_id":")" + fx::uuid_text(1) +
                        R"(","runtime_session_id":")" + fx::uuid_text(2) + R"(","execution_id":")" +
                        fx::uuid_text(3) + R"(","runtime_generation":7,"close_generation":3})");
}

TEST_P(ExactCloseApiTest, RefusalsKeepTheServiceCodeAndMessage) {
  auto c = client();
  struct Case {
    HttpResponse reply;
    std::string text;
  };
  const std::string long_error(600, 'e');
  const std::string long_code(150, 'c');
  const Case cases[] = {
      {HttpResponse::json({{"error", "already closed"}, {"code", "close_conflict"}}, 409),
       "exact-close conflict Some(\"close_conflict\"): already closed"},
      {HttpResponse::text("<html>", 409), "exact-close conflict None: exact close conflict"},
      {HttpResponse::text("", 500), "exact-close HTTP 500 None: exact close request failed"},
      {HttpResponse::text(R"({"error":"x"} junk)", 500), "exact-close HTTP 500 None: exact close request failed"},
      {HttpResponse::json({{"error", ""}}, 400), "exact-close HTTP 400 None: "},
      {HttpResponse::json({{"error", long_error}, {"code", long_code}}, 503),
       "exact-close HTTP 503 Some(\"" + std::string(100, 'c') + "\"): " + std::string(500, 'e')},
      // Only 200 is accepted here, however good the body.
      {HttpResponse::json(FakeMemoryService::success(FakeMemoryService::recovery_for(fx::grant_json(), "requested")),
                          201),
       "exact-close HTTP 201 None: exact close request failed"},
  };
  for (const auto& c2 : cases) {
    service.on("memory/close-recovery/", [&](const json&) { return c2.reply; });
    auto got = run(post_close_recovery(*c, fx::tuple()));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c2.text);
  }
}

TEST_P(ExactCloseApiTest, RepliesAreBoundedTo256KiB) {
  auto c = client();
  const std::array<unsigned, 1> ok{200};
  for (std::size_t size : {kReplyLimit, kReplyLimit + 1}) {
    for (bool chunked : {false, true}) {
      service.on("memory/x/", [&](const json&) {
        HttpResponse r = HttpResponse::text(std::string(size, 'x'));
        if (chunked) r.headers.emplace_back("Transfer-Encoding", "chunked");
        return r;
      });
      auto got = run(exchange(*c, "memory/x/", ok, "{}"));
      if (size == kReplyLimit) {
        ASSERT_TRUE(got.has_value()) << chunked;
        EXPECT_EQ(got->body.size(), kReplyLimit);
      } else {
        ASSERT_FALSE(got.has_value()) << chunked;
        EXPECT_EQ(got.error().text(), "exact-close response exceeds size limit");
      }
    }
  }
}

TEST_P(ExactCloseApiTest, ARedirectIsNeverFollowed) {
  auto c = client();
  service.on("memory/close-recovery/", [&](const json&) {
    HttpResponse r = HttpResponse::text("", 307);
    r.headers.emplace_back("Location", service.address() + "/elsewhere/");
    return r;
  });
  auto got = run(post_close_recovery(*c, fx::tuple()));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "exact-close HTTP 307 None: exact close request failed");
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_P(ExactCloseApiTest, TransportFailures) {
  auto slow = client(300ms);
  service.on("memory/close-recovery/", [](const json&) { return HttpResponse::no_reply(); });
  auto timed_out = run(post_close_recovery(*slow, fx::tuple()));
  EXPECT_EQ(timed_out.error().text(), "exact-close transport error: request timed out");

  service.on("memory/close-recovery/", [](const json&) { return HttpResponse::drop(); });
  auto dropped = run(post_close_recovery(*slow, fx::tuple()));
  EXPECT_EQ(dropped.error().text(), "exact-close transport error: request transport failed");
}

TEST_P(ExactCloseApiTest, CheckpointDecisions) {
  auto c = client();
  const CheckpointRequest request{2, fx::uuid(1), fx::uuid(2), fx::uuid(3), 7};
  service.on("memory/conversation-checkpoint/", [](const json&) {
    return HttpResponse::text(R"({"status":"success","data":{"reason":"quiet","action":"skip"}})");
  });
  auto skip = run(post_conversation_checkpoint(*c, request));
  ASSERT_TRUE(skip.has_value()) << skip.error().text();
  EXPECT_EQ(std::get<cli_runner::checkpoint::SkipCheckpoint>(skip->value).reason, "quiet");
  EXPECT_EQ(last_body(), json::parse(R"({"protocol_version":2,"conversation_id":")" + fx::uuid_text(1) +
                                     R"(","runtime_session_id":")" + fx::uuid_text(2) + R"(","execution_id":")" +
                                     fx::uuid_text(3) + R"(","runtime_generation":7})"));

  auto summarize = [&](json grant, std::size_t previous, std::size_t excerpt) {
    json data = {{"action", "summarize"},
                 {"request", std::move(grant)},
                 {"previous_summary", std::string(previous, 'p')},
                 {"anchor", {{"new_message_count", 3}, {"first_user_excerpt", std::string(excerpt, 'x')}}}};
    service.on("memory/conversation-checkpoint/",
               [data](const json&) { return HttpResponse::json(FakeMemoryService::success(data)); });
    return run(post_conversation_checkpoint(*c, request));
  };
  auto granted = summarize(fx::grant_json(), 20000, 200);
  ASSERT_TRUE(granted.has_value()) << granted.error().text();
  EXPECT_EQ(granted->action(), cli_runner::checkpoint::CheckpointAction::Summarize);

  json other_generation = fx::grant_json();
  other_generation["runtime_generation"] = 8;
  const std::string mismatch = "invalid exact-close response: checkpoint grant does not match runtime";
  EXPECT_EQ(summarize(other_generation, 0, 0).error().text(), mismatch);
  EXPECT_EQ(summarize(fx::grant_json(), 20001, 0).error().text(), mismatch);
  EXPECT_EQ(summarize(fx::grant_json(), 0, 201).error().text(), mismatch);

  const std::string malformed = "invalid exact-close response: malformed success envelope";
  json v1 = fx::grant_json();
  v1["protocol_version"] = 1;
  json zero = fx::grant_json("s", 0);
  json upper = fx::grant_json();
  upper["execution_id"] = "0000000A-0000-4000-8000-00000000000A";
  json extra = fx::grant_json();
  extra["more"] = 1;
  for (const json& bad : {v1, zero, upper, extra}) EXPECT_EQ(summarize(bad, 0, 0).error().text(), malformed);

  service.on("memory/conversation-checkpoint/", [&](const json&) {
    return HttpResponse::json(FakeMemoryService::success({{"action", "skip"}, {"reason", "r"}}), 201);
  });
  EXPECT_EQ(run(post_conversation_checkpoint(*c, request)).error().text(),
            "exact-close HTTP 201 None: exact close request failed");
}

TEST_P(ExactCloseApiTest, CloseIsAcceptedOnlyWhenThisSummaryWasFinalised) {
  auto c = client();
  auto ack = run(post_conversation_close(*c, fx::tuple(), "  The summary.\n"));
  ASSERT_TRUE(ack.has_value()) << ack.error().text();
  EXPECT_TRUE(ack->stored);
  json body = last_body();
  EXPECT_EQ(body["summary"], "The summary.");
  EXPECT_EQ(body["action"], "close");
  EXPECT_EQ(service.requests().back().body.rfind(R"({"protocol_version":2,"action":"close","conversation_id")", 0), 0u);

  const std::size_t sent = service.requests().size();
  EXPECT_EQ(run(post_conversation_close(*c, fx::tuple(), "   ")).error().text(),
            "invalid exact-close payload: summary must not be blank");
  EXPECT_EQ(run(post_conversation_close(*c, fx::tuple(""), "s")).error().text(),
            "invalid exact-close payload: invalid bounded cli_session_id");
  EXPECT_EQ(service.requests().size(), sent);

  auto changed_reply = [&](std::function<void(json&)> change) {
    service.on("memory/conversation-close/", [change](const json& request) {
      json data = FakeMemoryService::recovery_for(request, "finalized");
      data["canonical_close_finalized"] = true;
      data["memory_entry_id"] = "0000000e-0000-4000-8000-00000000000e";
      data["summary_receipt"] = {{"close_id", data["close_id"]},
                                 {"memory_entry_id", data["memory_entry_id"]},
                                 {"summary_digest", FakeMemoryService::sha256_hex(request["summary"].get<std::string>())}};
      data["stored"] = true;
      data["created"] = false;
      change(data);
      return HttpResponse::json(FakeMemoryService::success(data), 200);
    });
    return run(post_conversation_close(*c, fx::tuple(), "The summary."));
  };
  EXPECT_TRUE(changed_reply([](json&) {}).has_value());
  const std::string not_final = "invalid exact-close response: close was not canonically finalized";
  EXPECT_EQ(changed_reply([](json& d) { d["stored"] = false; }).error().text(), not_final);
  EXPECT_EQ(changed_reply([](json& d) { d["summary_receipt"]["summary_digest"] = std::string(64, 'a'); }).error().text(),
            not_final);
  EXPECT_EQ(changed_reply([](json& d) { d["close_generation"] = 4; }).error().text(),
            "invalid exact-close response: response tuple mismatch");
  EXPECT_EQ(changed_reply([](json& d) { d.erase("created"); }).error().text(),
            "invalid exact-close response: malformed success envelope");
}

TEST_P(ExactCloseApiTest, FailureRecordsATerminalFailure) {
  auto c = client();
  auto ack = run(post_close_failure(*c, fx::tuple(), CloseFailureCode::summary_timeout, "   "));
  ASSERT_TRUE(ack.has_value()) << ack.error().text();
  EXPECT_TRUE(ack->changed);
  json body = last_body();
  EXPECT_EQ(body["failure_code"], "summary_timeout");
  EXPECT_EQ(body["failure_detail"], "");
  EXPECT_TRUE(service.requests().back().body.ends_with(
      R"("close_generation":3,"failure_code":"summary_timeout","failure_detail":""})"));

  const std::size_t sent = service.requests().size();
  EXPECT_EQ(run(post_close_failure(*c, fx::tuple(), CloseFailureCode::summary_invalid, std::string("a\0b", 3)))
                .error()
                .text(),
            "invalid exact-close payload: invalid bounded failure detail");
  EXPECT_EQ(service.requests().size(), sent);
  EXPECT_TRUE(run(post_close_failure(*c, fx::tuple(), CloseFailureCode::summary_invalid,
                                     " " + std::string(2000, 'd') + " "))
                  .has_value());

  for (std::string_view status : {"finalized", "superseded"}) {
    service.on("memory/close-failure/", [status](const json& request) {
      json data = FakeMemoryService::recovery_for(request, "requested");
      if (status == "finalized") {
        data["close_status"] = "finalized";
        data["canonical_close_finalized"] = true;
        data["memory_entry_id"] = "0000000e-0000-4000-8000-00000000000e";
        data["summary_receipt"] = {{"close_id", data["close_id"]},
                                   {"memory_entry_id", data["memory_entry_id"]},
                                   {"summary_digest", std::string(64, 'b')}};
      } else {
        data["close_status"] = "superseded";
      }
      data["changed"] = false;
      return HttpResponse::json(FakeMemoryService::success(data));
    });
    EXPECT_EQ(run(post_close_failure(*c, fx::tuple(), CloseFailureCode::summary_timeout, "")).error().text(),
              "invalid exact-close response: failure was not terminally recorded")
        << status;
  }
}

TEST_P(ExactCloseApiTest, RecoveryChecksTheSessionIdBeforeSending) {
  auto c = client();
  EXPECT_EQ(run(post_close_recovery(*c, fx::tuple(std::string(201, 's')))).error().text(),
            "invalid exact-close payload: invalid bounded cli_session_id");
  EXPECT_TRUE(service.requests().empty());
}

TEST_P(ExactCloseApiTest, ExtractionReportsAnOutcome) {
  auto c = client();
  auto changed = run(post_close_extraction(*c, fx::uuid(7), fx::uuid(8), ExtractionOutcome::succeeded, ""));
  ASSERT_TRUE(changed.has_value()) << changed.error().text();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(service.requests().back().body, R"({"close_id":")" + fx::uuid_text(7) + R"(","lease_id":")" +
                                                fx::uuid_text(8) + R"(","status":"succeeded"})");
  const std::string error = " " + std::string(1998, 'e') + " ";
  ASSERT_TRUE(run(post_close_extraction(*c, fx::uuid(7), fx::uuid(8), ExtractionOutcome::failed, error)).has_value());
  EXPECT_EQ(last_body()["error"], error);
  EXPECT_EQ(last_body()["status"], "failed");

  const std::size_t sent = service.requests().size();
  EXPECT_EQ(run(post_close_extraction(*c, fx::uuid(7), fx::uuid(8), ExtractionOutcome::failed, std::string(2001, 'e')))
                .error()
                .text(),
            "invalid exact-close API configuration");
  EXPECT_EQ(service.requests().size(), sent);

  service.on("memory/close-extraction/", [](const json&) {
    return HttpResponse::json(FakeMemoryService::success({{"other", 1}}));
  });
  EXPECT_EQ(run(post_close_extraction(*c, fx::uuid(7), fx::uuid(8), ExtractionOutcome::failed, "x")).error().text(),
            "invalid exact-close response: malformed success envelope");
}

TEST_P(ExactCloseApiTest, AStopAbandonsARequestInFlight) {
  auto c = client();
  service.on("memory/close-recovery/", [](const json&) { return HttpResponse::no_reply(); });
  base::async::StopSource stop;
  auto task = loop.spawn(post_close_recovery(*c, fx::tuple(), stop.get_token()));
  drive_until([&] { return !service.requests().empty(); });
  EXPECT_FALSE(task.done());
  stop.request_stop();
  drive_until([&] { return task.done(); });
  EXPECT_FALSE(task.get().has_value());

  // A stop already requested wins without sending anything.
  const std::size_t sent = service.requests().size();
  EXPECT_FALSE(run(post_close_recovery(*c, fx::tuple(), stop.get_token())).has_value());
  EXPECT_EQ(service.requests().size(), sent);
}

// One client shared by many calls at once on the multi-threaded runtime: each gets the answer to
// its own request, and one stop abandons every call still waiting.
TEST_P(ExactCloseApiTest, ConcurrentCallsOnTheRuntime) {
  auto c = client();
  base::async::Runtime rt({.workers = 4, .blocking = 1});
  std::vector<std::future<ApiResult<RecoveryData>>> answers;
  for (std::uint64_t generation = 1; generation <= 16; ++generation)
    answers.push_back(boost::asio::co_spawn(rt.executor(), post_close_recovery(*c, fx::tuple("s", generation)),
                                            boost::asio::use_future));
  for (std::uint64_t generation = 1; generation <= 16; ++generation) {
    auto got = answers[generation - 1].get();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->close_generation, generation);
  }

  service.on("memory/close-recovery/", [](const json&) { return HttpResponse::no_reply(); });
  base::async::StopSource stop;
  std::vector<std::future<StoppedOr<RecoveryData>>> waiting;
  for (int i = 0; i < 8; ++i)
    waiting.push_back(boost::asio::co_spawn(rt.executor(), post_close_recovery(*c, fx::tuple(), stop.get_token()),
                                            boost::asio::use_future));
  const auto give_up = std::chrono::steady_clock::now() + peers::kWaitTimeout;
  while (service.requests().size() < 16 + 8) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    std::this_thread::sleep_for(5ms);
  }
  stop.request_stop();
  for (auto& w : waiting) EXPECT_FALSE(w.get().has_value());
}

TEST(ExactCloseApiTls, AnUntrustedCertificateFailsTheConnection) {
  FakeMemoryService service(FakeMemoryService::Options{true});
  base::async::TestLoop loop;
  auto tls = base::net::TlsContext::create({.system_roots = true, .extra_ca_pem = {}});
  auto c = build_api_client(service.address(), kToken, ClientOptions{.tls = *tls}).value();
  auto got = loop.run(post_close_recovery(*c, fx::tuple()));
  EXPECT_EQ(got.error().text(), "exact-close transport error: connection failed");
  // Nothing reached the handler: the token never left the client.
  EXPECT_TRUE(service.requests().empty());
}

TEST(ExactCloseApiTls, ARefusedConnectionFails) {
  std::string address;
  {
    FakeMemoryService gone;
    address = gone.address();
  }
  base::async::TestLoop loop;
  auto c = build_api_client(address, kToken).value();
  EXPECT_EQ(loop.run(post_close_recovery(*c, fx::tuple())).error().text(),
            "exact-close transport error: connection failed");
}

}  // namespace
}  // namespace app_lib::companion_core::exact_close::api
