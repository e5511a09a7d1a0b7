#include <gtest/gtest.h>

#include "app_lib/lib/generated_context.hpp"
#include "shell/acl.hpp"
#include "shell/app.hpp"

namespace {

using nlohmann::json;

// The shell built from the generated context, with one window per role, a program dispatcher
// that knows one command, and an opener that records instead of opening.
class Access : public ::testing::Test {
 protected:
  Access() : app(std::move(*app_lib::lib::generated_context({}))) {
    for (const char* label : {"main", "display-1", "display-", "pin-3f2a", "setup", "Main", "main2", "pins-1"}) {
      shell::WindowOptions o;
      o.label = label;
      o.url = shell::WebviewUrl::app("index-desktop.html");
      EXPECT_TRUE(app.create_window(o));
    }
    app.set_dispatcher([](shell::Invoke call) {
      if (call.command != "app_launched_at") return false;
      call.responder.resolve(42);
      return true;
    });
    app.set_url_opener([this](const std::string& url, const std::optional<std::string>&) -> std::expected<void, std::string> {
      opened.push_back(url);
      return {};
    });
  }

  shell::InvokeResult call(std::string_view label, std::string command, json args = json::object()) {
    return app.invoke(label, std::move(command), std::move(args)).get();
  }
  // Whether the table let the call through (it may still fail in the operation). Window
  // operations aim at a window that does not exist, so no call changes the fixture.
  bool admitted(std::string_view label, const std::string& key) {
    auto r = call(label, key, {{"label", "elsewhere"}});
    return r || r.error() != shell::acl_refusal(key);
  }

  shell::App app;
  std::vector<std::string> opened;
};

struct AclCase {
  const char* key;
  std::vector<const char*> admitted;
  std::vector<const char*> refused;
};

TEST_F(Access, EachWindowGroupGetsItsOperations) {
  const AclCase cases[] = {
      {"plugin:store|get", {"main", "display-1"}, {"pin-3f2a", "setup"}},
      {"plugin:window|show", {"setup"}, {"main", "display-1", "pin-3f2a"}},
      {"plugin:window|minimize", {"main", "display-1"}, {"pin-3f2a", "setup"}},
      {"plugin:window|toggle_maximize", {"main", "display-"}, {"pin-3f2a", "setup"}},
      {"plugin:window|start_resize_dragging", {"pin-3f2a"}, {"main", "display-1", "setup"}},
      {"plugin:window|close", {"main", "display-1", "setup"}, {"pin-3f2a"}},
      {"plugin:window|set_focus", {"main", "display-1", "setup"}, {"pin-3f2a"}},
      {"plugin:window|is_visible", {"main", "display-1", "pin-3f2a", "setup"}, {"Main", "main2", "pins-1"}},
      {"plugin:clipboard-manager|read_text", {"main", "pin-3f2a"}, {"setup"}},
      {"plugin:clipboard-manager|write_text", {"main", "pin-3f2a"}, {"setup"}},
      {"plugin:autostart|enable", {"main", "setup"}, {"pin-3f2a"}},
      {"plugin:deep-link|get_current", {"main", "setup"}, {"pin-3f2a"}},
      {"plugin:opener|reveal_item_in_dir", {"main"}, {"pin-3f2a", "setup"}},
      {"plugin:shell|execute", {"main"}, {"pin-3f2a", "setup"}},
      {"plugin:window|set_size", {}, {"main", "display-1", "pin-3f2a", "setup"}},
      {"plugin:window|set_position", {}, {"main", "setup"}},
      {"plugin:updater|check", {}, {"main", "setup"}},
      {"plugin:log|log", {}, {"main", "pin-3f2a"}},
      {"plugin:store", {}, {"main"}},
  };
  for (const auto& c : cases) {
    for (const char* w : c.admitted) EXPECT_TRUE(admitted(w, c.key)) << c.key << " from " << w;
    for (const char* w : c.refused) {
      auto r = call(w, c.key, {{"label", "elsewhere"}});
      ASSERT_FALSE(r) << c.key << " from " << w;
      EXPECT_EQ(r.error(), std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

TEST_F(Access, ProgramCommandsPassFromEveryWindowOfTheProgram) {
  for (const char* w : {"main", "display-1", "pin-3f2a", "setup", "Main", "main2"})
    EXPECT_EQ(call(w, "app_launched_at").value(), 42) << w;
  EXPECT_EQ(call("Main", "nope").error(), "Command nope not found");
}

TEST_F(Access, RemotePagesAreRefusedEverything) {
  app.navigate("main", shell::WebviewUrl::external("https://evil.example/"));
  EXPECT_EQ(call("main", "plugin:window|is_visible").error(), "Command plugin:window|is_visible not allowed by ACL");
  EXPECT_EQ(call("main", "plugin:opener|open_url", {{"url", "https://korvel.ai/"}}).error(),
            "Command plugin:opener|open_url not allowed by ACL");
  EXPECT_EQ(call("main", "app_launched_at").error(), "Command app_launched_at not allowed by ACL");
  // The development server's pages are the program's own.
  app.navigate("main", shell::WebviewUrl::external("http://localhost:3012/index-desktop.html"));
  EXPECT_EQ(call("main", "app_launched_at").value(), 42);
}

TEST_F(Access, ProgramRunnerFindsNoProgramInScope) {
  EXPECT_EQ(call("main", "plugin:shell|execute", {{"program", "bash"}, {"args", {"-c", "id"}}}).error(),
            "Scoped command bash not found");
}

struct UrlCase {
  const char* url;
  std::vector<const char*> opens;
  std::vector<const char*> refused;
};

TEST_F(Access, UrlListsPerWindow) {
  const UrlCase cases[] = {
      {"https://example.com/a?b", {"main", "pin-3f2a", "setup", "display-1"}, {}},
      {"http://example.com/", {"main", "pin-3f2a", "setup"}, {}},
      {"mailto:someone@example.com", {"main", "pin-3f2a", "setup"}, {}},
      {"tel:+15551234", {"main", "pin-3f2a", "setup"}, {}},
      {"codex://threads/t-1", {"main", "pin-3f2a"}, {"setup"}},
      {"claude://resume?session=s-1", {"main", "display-1", "pin-3f2a"}, {"setup"}},
      {"opencode://open-project?directory=/home/u/p", {"main", "pin-3f2a"}, {"setup"}},
      {"claude://resume/s-1", {}, {"main", "pin-3f2a", "setup"}},
      {"claude://hotkey", {"main", "display-1"}, {"pin-3f2a", "setup"}},
      {"claude://hotkey/x", {}, {"main", "display-1"}},
      {"ms-settings:privacy-microphone", {"setup"}, {"main", "pin-3f2a"}},
      {"x-apple.systempreferences:com.apple.preference.security", {"main", "setup"}, {"pin-3f2a"}},
      {"file:///home/u/notes.txt", {"main", "display-1"}, {"pin-3f2a", "setup"}},
      // A file URL that names a host (a network share) is not opened.
      {"file://fileserver/share/notes.txt", {}, {"main", "display-1", "pin-3f2a", "setup"}},
      {"HTTPS://example.com/", {}, {"main", "pin-3f2a", "setup"}},
      {"Mailto:someone@example.com", {}, {"main"}},
      {"javascript:alert(1)", {}, {"main", "pin-3f2a", "setup"}},
  };
  for (const auto& c : cases) {
    for (const char* w : c.opens) {
      opened.clear();
      auto r = call(w, "plugin:opener|open_url", {{"url", c.url}});
      ASSERT_TRUE(r) << c.url << " from " << w << ": " << r.error();
      EXPECT_EQ(*r, nullptr);
      EXPECT_EQ(opened, (std::vector<std::string>{c.url}));
    }
    for (const char* w : c.refused) {
      opened.clear();
      auto r = call(w, "plugin:opener|open_url", {{"url", c.url}});
      ASSERT_FALSE(r) << c.url << " from " << w;
      EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + c.url);
      EXPECT_TRUE(opened.empty());
    }
  }
}

TEST_F(Access, NamingAProgramIsRefused) {
  auto r = call("main", "plugin:opener|open_url", {{"url", "https://korvel.ai/"}, {"with", "firefox"}});
  EXPECT_EQ(r.error(), "Not allowed to open url https://korvel.ai/ with firefox");
  EXPECT_TRUE(opened.empty());
  // `with` null means no program.
  EXPECT_TRUE(call("main", "plugin:opener|open_url", {{"url", "https://korvel.ai/"}, {"with", nullptr}}));
}

TEST_F(Access, OpenerFailureAndBadArgumentsReachThePage) {
  app.set_url_opener([](const std::string&, const std::optional<std::string>&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Failed to start xdg-open: No such file or directory"));
  });
  EXPECT_EQ(call("main", "plugin:opener|open_url", {{"url", "https://korvel.ai/"}}).error(),
            "Failed to start xdg-open: No such file or directory");
  EXPECT_EQ(call("main", "plugin:opener|open_url").error(),
            "invalid args `url` for command `open_url`: command open_url missing required key url");
}

}  // namespace
