// The project record read strictly, and the projects cache against a loopback service on the
// manual clock: one request for concurrent callers, the 30 s freshness, retired and changed
// sessions, the service's errors, the checked address, and the project updates.
#include "app_lib/projects_cache/projects_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "base/async/test_loop.hpp"
#include "peers/test_server.hpp"

namespace projects_cache_test {

namespace pc = app_lib::projects_cache;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(ProjectRecord, DefaultsAndTheWrittenForm) {
  auto list = pc::read_project_list(R"({"data":[{"id":"p1","name":"One","future":{"x":[1,2]}}]})");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  const auto written = pc::project_json((*list)[0]);
  EXPECT_EQ(written.dump(),
            R"({"id":"p1","name":"One","description":"","status":"","color":"","is_pinned":false,"sort_order":0,)"
            R"("is_home":false,"parallel_sessions_enabled":false,"canvas_state":null,"wall_density":null,)"
            R"("cli_logins":{},"created_at":"","updated_at":""})");
  auto full = pc::read_project(
      R"({"status":null,"data":{"id":"p","name":"n","sort_order":-3,"wall_density":null,"cli_logins":{"b":"2","a":"1"},"canvas_state":{"z":1,"a":[true]}}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->sort_order, -3);
  EXPECT_FALSE(full->wall_density);
  EXPECT_EQ(pc::project_json(*full)["cli_logins"].dump(), R"({"a":"1","b":"2"})");
  EXPECT_EQ(pc::serialize_projects(*list)["projects"].size(), 1u);
}

TEST(ProjectRecord, RejectionsRejectTheWholeAnswer) {
  for (const char* body : {
           R"({"data":[{"id":"p1","name":"One"},{"id":"p2","name":"Two","description":null}]})",
           R"({"data":[{"id":"p1"}]})",
           R"({"data":[{"id":"p1","name":"One","wall_density":256}]})",
           R"({"data":[{"id":"p1","name":"One","wall_density":1.5}]})",
           R"({"data":[{"id":"p1","name":"One","sort_order":2.0}]})",
           R"({"data":[{"id":"p1","id":"p2","name":"One"}]})",
           R"({"data":[{"id":"p1","name":"One","cli_logins":{"a":1}}]})",
           R"({"status":"ok"})",
           R"({"data":[],"data":[]})",
           R"({"data":{"id":"p1","name":"One"}})",
           R"([1,2)",
       })
    EXPECT_FALSE(pc::read_project_list(body)) << body;
  EXPECT_TRUE(pc::read_project_list(R"({"data":[]})"));
  EXPECT_TRUE(pc::read_project_list(R"([null,[["p","n"]]])"));  // the positional forms
  EXPECT_FALSE(pc::read_project(R"({"data":{"id":"p"}})"));
}

TEST(ProjectPaths, IdsAreOnePathSegment) {
  EXPECT_EQ(pc::encode_path_segment("abc-1_2.x~"), "abc-1_2.x~");
  EXPECT_EQ(pc::encode_path_segment("../x?y#z/"), "..%2Fx%3Fy%23z%2F");
  EXPECT_EQ(pc::encode_path_segment(".."), "%2E%2E");
  EXPECT_EQ(pc::encode_path_segment("é"), "%C3%A9");
}

class ProjectsCache : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.set_http_handler([this](const peers::HttpRequest& r) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
      }
      if (hold_) hold_->wait();
      if (on_request_) on_request_();
      std::lock_guard lock(mutex_);
      return reply_;
    });
    base_ = server_.http_url("/");
    base_.pop_back();
    pc::ProjectsCache::Options options;
    options.clock = &loop_.clock();
    options.check_address = [this](std::string_view url) -> std::expected<std::string, std::string> {
      if (url == base_) return std::string(url);
      return std::unexpected(std::string("This sign-in address does not match this Korvel app."));
    };
    cache_ = std::make_shared<pc::ProjectsCache>(options);
    reply_ = peers::HttpResponse::json({{"status", "ok"}, {"data", {{{"id", "p1"}, {"name", "One"}}}}});
  }
  pc::TokenRead tokens() {
    return [this]() -> std::expected<std::optional<std::string>, std::string> {
      std::lock_guard lock(mutex_);
      return token_;
    };
  }
  pc::Notify notify() {
    return [this] { ++events_; };
  }
  pc::Outcome ensure(std::string url = {}) {
    return loop_.run(pc::ensure_projects_fresh(cache_, tokens(), notify(), url.empty() ? base_ + "/" : url));
  }
  json projects() { return json::parse(loop_.run(pc::get_projects(cache_, tokens(), base_))->dump())["projects"]; }
  std::size_t requests() {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  void set_token(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }

  base::async::TestLoop loop_;
  peers::TestServer server_;
  std::string base_;
  std::shared_ptr<pc::ProjectsCache> cache_;
  std::mutex mutex_;
  std::vector<peers::HttpRequest> requests_;
  peers::HttpResponse reply_;
  std::optional<std::string> token_ = "tok-1";
  std::shared_future<void> *hold_ = nullptr;
  std::function<void()> on_request_;
  std::atomic<int> events_{0};
};

TEST_F(ProjectsCache, FiveConcurrentCallersShareOneRequestAndOneEvent) {
  EXPECT_EQ(projects(), json::array());
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  hold_ = &held;
  std::vector<base::async::TestTask<pc::Outcome>> tasks;
  for (int i = 0; i < 5; ++i)
    tasks.push_back(loop_.spawn(pc::ensure_projects_fresh(cache_, tokens(), notify(), base_ + (i % 2 ? "//" : ""))));
  ASSERT_TRUE(loop_.pump_until([&] { return requests() == 1; }, 10s));
  release.set_value();
  ASSERT_TRUE(loop_.pump_until([&] { return std::all_of(tasks.begin(), tasks.end(), [](auto& t) { return t.done(); }); }, 10s));
  hold_ = nullptr;
  for (auto& t : tasks) EXPECT_TRUE(t.get());
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(events_.load(), 1);
  EXPECT_EQ(projects()[0]["id"], "p1");
  std::lock_guard lock(mutex_);
  EXPECT_EQ(requests_[0].target, "/api/v1/projects/");
  EXPECT_EQ(requests_[0].header("authorization"), std::optional<std::string>("Bearer tok-1"));
  EXPECT_EQ(requests_[0].header("x-korvel-protocol"), std::optional<std::string>("uipacuk-puukd-p4"));
}

TEST_F(ProjectsCache, ThirtySecondsOfFreshness) {
  ASSERT_TRUE(ensure());
  loop_.clock().advance(29'900ms);
  ASSERT_TRUE(ensure());
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(events_.load(), 1);
  loop_.clock().advance(100ms);  // 30.0 s
  ASSERT_TRUE(ensure());
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(events_.load(), 2);
}

TEST_F(ProjectsCache, ServiceErrorsKeepThePreviousList) {
  ASSERT_TRUE(ensure());
  loop_.clock().advance(31s);
  {
    std::lock_guard lock(mutex_);
    reply_ = peers::HttpResponse::text("boom", 500);
  }
  EXPECT_EQ(ensure().error(), "listProjects HTTP 500 Internal Server Error");
  EXPECT_EQ(projects().size(), 1u);
  {
    std::lock_guard lock(mutex_);
    reply_ = peers::HttpResponse::json({{"data", {{{"id", "p1"}}}}});
  }
  EXPECT_TRUE(ensure().error().starts_with("listProjects parse: "));
  {
    std::lock_guard lock(mutex_);
    reply_ = peers::HttpResponse::text("", 302);
    reply_.headers = {{"Location", "http://127.0.0.1:1/steal"}};
  }
  EXPECT_EQ(ensure().error(), "listProjects HTTP 302 Found");  // not followed with the bearer
  EXPECT_EQ(requests(), 4u);
  EXPECT_EQ(events_.load(), 1);
}

TEST_F(ProjectsCache, RetiredAndChangedSessionsRefuseTheAnswer) {
  // A reset while the request is out: the answer belongs to a retired session.
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  hold_ = &held;
  auto task = loop_.spawn(pc::ensure_projects_fresh(cache_, tokens(), notify(), base_));
  ASSERT_TRUE(loop_.pump_until([&] { return requests() == 1; }, 10s));
  loop_.run(pc::invalidate_and_notify(cache_, notify()));
  EXPECT_EQ(events_.load(), 1);
  release.set_value();
  ASSERT_TRUE(loop_.pump_until([&] { return task.done(); }, 10s));
  hold_ = nullptr;
  EXPECT_EQ(task.get().error(), pc::kRetired);
  EXPECT_EQ(projects(), json::array());
  EXPECT_EQ(events_.load(), 1);

  // The token is replaced in the store while the request is out.
  on_request_ = [this] { set_token("tok-2"); };
  EXPECT_EQ(ensure().error(), pc::kCredentialsChanged);
  on_request_ = nullptr;
  EXPECT_TRUE(ensure());  // binds the new token and fetches
  EXPECT_EQ(projects().size(), 1u);
  // Another address or token empties the list without an event.
  const int before = events_.load();
  set_token("tok-3");
  EXPECT_EQ(projects(), json::array());
  EXPECT_EQ(events_.load(), before);
}

TEST_F(ProjectsCache, NoTokenAndRefusedAddresses) {
  set_token(std::nullopt);
  EXPECT_EQ(ensure().error(), pc::kNoToken);
  EXPECT_EQ(loop_.run(pc::get_projects(cache_, tokens(), base_)).error(), pc::kNoToken);
  set_token("tok-1");
  EXPECT_EQ(ensure("http://127.0.0.1:1").error(),
            "listProjects request failed: This sign-in address does not match this Korvel app.");
  EXPECT_EQ(requests(), 0u);
  // The default cache sends its bearer nowhere.
  auto closed = std::make_shared<pc::ProjectsCache>();
  EXPECT_FALSE(loop_.run(pc::ensure_projects_fresh(closed, tokens(), notify(), base_)));
  EXPECT_EQ(requests(), 0u);
}

TEST_F(ProjectsCache, ProjectUpdates) {
  {
    std::lock_guard lock(mutex_);
    reply_ = peers::HttpResponse::json({{"data", {{"id", "a/b"}, {"name", "Renamed"}}}});
  }
  auto updated = loop_.run(pc::update_project(*cache_, base_ + "/", "tok-1", "a/b", {{"name", "Renamed"}}));
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->name, "Renamed");
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(requests_.back().method, "PATCH");
    EXPECT_EQ(requests_.back().target, "/api/v1/projects/a%2Fb/");
    EXPECT_EQ(json::parse(requests_.back().body), (json{{"name", "Renamed"}}));
    EXPECT_EQ(requests_.back().header("content-type"), std::optional<std::string>("application/json"));
    reply_ = peers::HttpResponse::text("", 404);
  }
  EXPECT_EQ(loop_.run(pc::update_project(*cache_, base_, "tok-1", "x", json::object())).error(),
            "updateProject HTTP 404 Not Found");
  {
    std::lock_guard lock(mutex_);
    reply_ = peers::HttpResponse::json({{"data", {{"id", "x"}}}});
  }
  EXPECT_TRUE(loop_.run(pc::update_project(*cache_, base_, "tok-1", "x", json::object())).error().starts_with(
      "updateProject parse: "));
}

TEST_F(ProjectsCache, CreatingAndArchivingAProject) {
  {
    std::lock_guard lock(mutex_);
    reply_ = peers::HttpResponse::json({{"data", {{"id", "p9"}, {"name", "New"}}}});
  }
  // Trailing slashes of the address never double the one before "api".
  auto created = loop_.run(pc::create_project(*cache_, base_ + "//", "tok-1", "New"));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->id, "p9");
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(requests_.back().method, "POST");
    EXPECT_EQ(requests_.back().target, "/api/v1/projects/");
    EXPECT_EQ(json::parse(requests_.back().body), (json{{"name", "New"}}));
    EXPECT_EQ(requests_.back().header("authorization"), std::optional<std::string>("Bearer tok-1"));
    reply_ = peers::HttpResponse::json({{"data", {{"name", "no id"}}}});
  }
  EXPECT_TRUE(loop_.run(pc::create_project(*cache_, base_, "tok-1", "New")).error().starts_with("createProject parse: "));
  {
    std::lock_guard lock(mutex_);
    reply_ = peers::HttpResponse::text("", 204);
  }
  ASSERT_TRUE(loop_.run(pc::delete_project(*cache_, base_ + "/", "tok-1", "a/b")));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(requests_.back().method, "DELETE");
    EXPECT_EQ(requests_.back().target, "/api/v1/projects/a%2Fb/");
    reply_ = peers::HttpResponse::text("", 404);
  }
  EXPECT_EQ(loop_.run(pc::delete_project(*cache_, base_, "tok-1", "x")).error(), "archiveProject HTTP 404 Not Found");
  EXPECT_EQ(loop_.run(pc::create_project(*cache_, base_, "tok-1", "x")).error(), "createProject HTTP 404 Not Found");
  EXPECT_TRUE(loop_.run(pc::delete_project(*cache_, "https://elsewhere.example", "tok-1", "x"))
                  .error()
                  .starts_with("archiveProject failed: "));
}

}  // namespace projects_cache_test
