#pragma once
// A simulated browser behind a FakeExtension: tabs in windows, one window with its screen's work
// area and bounds, pages by address, answering the extension's actions ("tabs", "new_tab",
// "activate_tab", "navigate", "settle", "snapshot", "text", "screenshot", "window",
// "close_tabs", "take_users_tab") as the Korvel extension does. A test may replace any action's
// answer on the FakeExtension afterwards, or make one fail with `fail_next`.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_extension.hpp"

namespace korvel_browser_fakes {

struct SimTab {
  std::int64_t id = 0;
  std::string url = "about:blank";
  std::string title;
  bool active = false;
  bool popup = false;
  bool picked = false;
  bool user_tab = false;
};

class SimBrowser {
 public:
  json work_area = {{"left", 0}, {"top", 0}, {"width", 1920}, {"height", 1080}};
  json bounds = {{"left", 100}, {"top", 100}, {"width", 800}, {"height", 600}};
  // When set, a placement lands this many pixels off in its width.
  std::int64_t placement_error = 0;
  std::string state = "normal";
  bool focused = false;
  double zoom = 1.0;
  std::vector<SimTab> tabs;
  std::map<std::string, std::string> titles;  // address -> page title
  std::map<std::string, std::string> failures;  // action -> error text for its next request
  std::int64_t next_id = 100;

  explicit SimBrowser(FakeExtension& ext) {
    ext.on("tabs", ok([this](const json&) {
      json list = json::array();
      for (const auto& t : tabs)
        list.push_back({{"id", t.id}, {"url", t.url}, {"title", t.title}, {"active", t.active}, {"popup", t.popup},
                        {"picked", t.picked}, {"user_tab", t.user_tab}, {"window", 1}});
      return json{{"tabs", list}};
    }));
    ext.on("new_tab", ok([this](const json&) {
      for (auto& t : tabs) t.active = false;
      tabs.push_back({next_id++, "about:blank", "", true});
      return json{{"tab_id", tabs.back().id}};
    }));
    ext.on("activate_tab", ok([this](const json& p) {
      for (auto& t : tabs) t.active = t.id == p.value("id", std::int64_t{-1});
      return json::object();
    }));
    ext.on("navigate", ok([this](const json& p) {
      SimTab* t = tab_of(p);
      if (!t) {
        for (auto& other : tabs) other.active = false;
        tabs.push_back({next_id++, "about:blank", "", true});
        t = &tabs.back();
      }
      t->url = p.value("url", "");
      t->title = titles.count(t->url) ? titles[t->url] : "";
      return json{{"tab_id", t->id}, {"url", t->url}};
    }));
    ext.on("settle", ok([](const json&) { return json{{"settled", true}}; }));
    ext.on("snapshot", ok([this](const json& p) {
      SimTab* t = tab_of(p);
      if (!t) return json{{"new_window", true}, {"url", "about:blank"}, {"title", ""}, {"rows", json::array()}};
      return json{{"tab_id", t->id}, {"url", t->url}, {"title", t->title}, {"document", "doc-" + std::to_string(t->id)},
                  {"rows", json::array({{{"id", 1}, {"role", "heading"}, {"name", t->title}}})}};
    }));
    ext.on("text", ok([this](const json& p) {
      SimTab* t = tab_of(p);
      json r = {{"text", "text of " + (t ? t->url : std::string("?"))}};
      r["part"] = p.value("main", false) ? "main" : "all";
      if (t) r["tab_id"] = t->id;
      return r;
    }));
    ext.on("screenshot", ok([this](const json& p) {
      SimTab* t = tab_of(p);
      return json{{"image", "data:image/png;base64,AAAA"}, {"tab_id", t ? t->id : 0}};
    }));
    ext.on("window", ok([this](const json& p) {
      if (p.contains("state")) state = p["state"];
      if (p.contains("focused")) focused = p["focused"];
      if (p.contains("zoom")) zoom = p["zoom"];
      if (p.contains("left")) {
        bounds = {{"left", p["left"]}, {"top", p["top"]}, {"width", p["width"].get<std::int64_t>() + placement_error},
                  {"height", p["height"]}};
      }
      return json{{"state", state}, {"focused", focused}, {"zoom", zoom}, {"work_area", work_area}, {"bounds", bounds}};
    }));
    ext.on("close_tabs", ok([this](const json& p) {
      for (const auto& id : p["ids"]) std::erase_if(tabs, [&](const SimTab& t) { return t.id == id.get<std::int64_t>(); });
      return json::object();
    }));
    ext.on("take_users_tab", ok([this](const json& p) {
      if (p.contains("tab_id")) return json{{"tab_id", p["tab_id"]}};
      return json::object();
    }));
  }

  SimTab* tab_of(const json& params) {
    auto id = params.find("tab_id");
    if (id == params.end()) return nullptr;
    for (auto& t : tabs)
      if (t.id == id->get<std::int64_t>()) return &t;
    return nullptr;
  }

 private:
  template <class F>
  FakeExtension::Script ok(F answer) {
    return [this, answer](const json& request) -> std::optional<json> {
      const std::string op = request.value("op", "");
      if (auto it = failures.find(op); it != failures.end()) {
        json reply = {{"id", request["id"]}, {"ok", false}, {"error", it->second}};
        failures.erase(it);
        return reply;
      }
      return json{{"id", request["id"]}, {"ok", true}, {"result", answer(request.value("params", json::object()))}};
    };
  }
};

}  // namespace korvel_browser_fakes
