#include "app_lib/companion_core/cli_runner/cli_login_env.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"

namespace app_lib::companion_core::cli_runner::cli_login_env {
namespace {

using nlohmann::json;

// Saved logins as folders under <app data>/cli-logins/<id>, each for one agent kind.
class FakeLogins : public LoginFolders {
 public:
  explicit FakeLogins(std::filesystem::path app_data) : app_data_(std::move(app_data)) {}

  void save(std::string id, std::string adapter_type) {
    std::filesystem::create_directories(app_data_ / "cli-logins" / id);
    saved_.emplace_back(std::move(id), std::move(adapter_type));
  }

  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    if (app_data_error) return std::unexpected(*app_data_error);
    return app_data_;
  }
  std::expected<std::filesystem::path, std::string> login_config_dir(const std::filesystem::path& app_data,
                                                                     std::string_view adapter_type,
                                                                     std::string_view login_id) const override {
    for (const auto& [id, type] : saved_) {
      if (id == login_id && type == adapter_type) return app_data / "cli-logins" / id;
    }
    return std::unexpected(std::string(kLoginMissingText));
  }

  std::optional<std::string> app_data_error;

 private:
  std::filesystem::path app_data_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

class BindLoginTest : public ::testing::Test {
 protected:
  peers::TempDir dir{"korvel-cli-login"};
  FakeLogins logins{dir.path()};
};

TEST_F(BindLoginTest, BindsTheSavedLoginsFolder) {
  logins.save("login-1", "claude_code");
  json context{{"cli_login_id", "login-1"}, {"adapter_type", "claude_code"}, {"cli_config_dir", "/service/dir"}};
  ASSERT_TRUE(bind_login_config_dir(context, &logins));
  EXPECT_EQ(context["cli_config_dir"], (dir / "cli-logins" / "login-1").string());
  EXPECT_EQ(context["cli_login_id"], "login-1");
}

TEST_F(BindLoginTest, ContextsWithoutALoginLoseTheServicesFolder) {
  // Absent, null and empty ids bind nothing, even without an application.
  for (const std::optional<json>& login : {std::optional<json>(), std::optional<json>(nullptr), std::optional<json>("")}) {
    json context{{"adapter_type", "claude_code"}, {"cli_config_dir", "/service/dir"}};
    if (login) context["cli_login_id"] = *login;
    ASSERT_TRUE(bind_login_config_dir(context, nullptr)) << context.dump();
    EXPECT_FALSE(context.contains("cli_config_dir")) << context.dump();
  }
}

TEST_F(BindLoginTest, Failures) {
  logins.save("login-1", "codex");
  struct Case {
    std::string name;
    json context;
    bool with_app;
    std::string error;
  };
  std::vector<Case> cases{
      {"login id a number", {{"cli_login_id", 7}, {"adapter_type", "claude_code"}}, true, std::string(kLoginMissingText)},
      {"no application", {{"cli_login_id", "login-1"}, {"adapter_type", "codex"}}, false,
       std::string(kLoginMissingText)},
      {"saved for another agent kind", {{"cli_login_id", "login-1"}, {"adapter_type", "claude_code"}}, true,
       std::string(kLoginMissingText)},
      {"not saved", {{"cli_login_id", "login-2"}, {"adapter_type", "codex"}}, true, std::string(kLoginMissingText)},
  };
  for (auto& c : cases) {
    c.context["cli_config_dir"] = "/service/dir";
    auto result = bind_login_config_dir(c.context, c.with_app ? &logins : nullptr);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_FALSE(c.context.contains("cli_config_dir")) << c.name;
  }

  logins.app_data_error = "Cannot resolve the application data folder: denied";
  json context{{"cli_login_id", "login-1"}, {"adapter_type", "codex"}};
  auto result = bind_login_config_dir(context, &logins);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Cannot resolve the application data folder: denied");
}

TEST_F(BindLoginTest, AdapterTypeOfAnotherTypeReadsAsEmpty) {
  logins.save("login-1", "");
  json context{{"cli_login_id", "login-1"}, {"adapter_type", 3}};
  ASSERT_TRUE(bind_login_config_dir(context, &logins));
  EXPECT_EQ(context["cli_config_dir"], (dir / "cli-logins" / "login-1").string());
}

TEST_F(BindLoginTest, FolderThatIsNotUnicodeIsRefused) {
  json context{{"cli_login_id", "login-ok"}, {"adapter_type", "claude_code"}};
  // A saved login whose folder name is not valid Unicode.
  class Bad : public FakeLogins {
   public:
    using FakeLogins::FakeLogins;
    std::expected<std::filesystem::path, std::string> login_config_dir(const std::filesystem::path& app_data,
                                                                       std::string_view, std::string_view) const override {
      return app_data / "cli-logins" / "login-\xff";
    }
  } bad{dir.path()};
  auto result = bind_login_config_dir(context, &bad);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kLoginMissingText);
  EXPECT_FALSE(context.contains("cli_config_dir"));
}

TEST_F(BindLoginTest, ProjectsFolderOfTheTranscripts) {
  peers::LogCapture logs;
  setenv("CLAUDE_CONFIG_DIR", "/config", 1);
  logins.save("work", "claude_cli");
  // With a login the companion's CLAUDE_CONFIG_DIR plays no part.
  EXPECT_EQ(claude_projects_folder_for(&logins, json{{"cli_login_id", "work"}}), dir.path() / "cli-logins" / "work" / "projects");
  for (const json& plain : {json{{"cli_login_id", nullptr}}, json{{"cli_login_id", ""}}, json::object(), json("text")})
    EXPECT_EQ(claude_projects_folder_for(&logins, plain), std::filesystem::path("/config/projects")) << plain;
  EXPECT_EQ(claude_projects_folder_for(nullptr, json{{"cli_login_id", "work"}}), std::nullopt);
  EXPECT_EQ(claude_projects_folder_for(&logins, json{{"cli_login_id", 7}}), std::nullopt);
  int skipped = 0;
  for (const auto& r : logs.records())
    skipped += r.message == "Claude worker backfill skipped: This project uses a Claude login that isn't set up on this computer.";
  EXPECT_EQ(skipped, 2);
  unsetenv("CLAUDE_CONFIG_DIR");
}

TEST(BindLogin, NonObjectContextIsLeftAlone) {
  json context = json::array({"cli_config_dir"});
  ASSERT_TRUE(bind_login_config_dir(context, nullptr));
  EXPECT_EQ(context, json::array({"cli_config_dir"}));
}

TEST(RequireLogin, Values) {
  EXPECT_EQ(require_login(json::object()).value(), std::nullopt);
  EXPECT_EQ(require_login(json{{"cli_login_id", nullptr}}).value(), std::nullopt);
  EXPECT_EQ(require_login(json{{"cli_login_id", ""}}).value(), std::nullopt);
  EXPECT_EQ(require_login(json{{"cli_login_id", "x"}}).value(), "x");
  EXPECT_EQ(require_login(json{{"cli_login_id", true}}).error(), kLoginMissingText);
  EXPECT_EQ(require_login(json{{"cli_login_id", json::object()}}).error(), kLoginMissingText);
}

}  // namespace
}  // namespace app_lib::companion_core::cli_runner::cli_login_env
