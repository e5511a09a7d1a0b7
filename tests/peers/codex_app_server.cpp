#include "peers/codex_app_server.hpp"

namespace peers {

using nlohmann::json;

CodexAppServer::Answer CodexAppServer::Answer::result(const json& id, json result) {
  return Answer{{json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}}};
}

CodexAppServer::Answer CodexAppServer::Answer::error(const json& id, int code, std::string message) {
  return Answer{{json{{"id", id}, {"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", std::move(message)}}}}}};
}

CodexAppServer::CodexAppServer() {
  acceptor_ = std::thread([this] {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      std::shared_ptr<WsConnection> conn;
      try {
        conn = server_.wait_for_connection(std::chrono::milliseconds(50));
      } catch (const WaitTimeout&) {
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        main_connection_ = connection_;
        connection_ = conn;
        servers_.emplace_back([this, conn] { serve(conn); });
      }
      changed_.notify_all();
    }
  });
}

CodexAppServer::~CodexAppServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  acceptor_.join();
  for (auto& t : servers_) t.join();
}

std::uint16_t CodexAppServer::port() const { return server_.port(); }
std::string CodexAppServer::url() const { return "ws://127.0.0.1:" + std::to_string(server_.port()); }

void CodexAppServer::set_thread_id(std::string id) {
  std::lock_guard lock(mutex_);
  thread_id_ = std::move(id);
}

void CodexAppServer::on(std::string method, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[std::move(method)] = std::move(handler);
}

std::string CodexAppServer::last_turn_id() const {
  std::lock_guard lock(mutex_);
  return last_turn_id_;
}

CodexAppServer::Answer CodexAppServer::answer(const json& request) {
  const std::string method = request.value("method", "");
  const json id = request.value("id", json());
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(method);
    if (it != handlers_.end()) handler = it->second;
  }
  if (handler) return handler(request);
  std::lock_guard lock(mutex_);
  if (method == "initialize") return Answer::result(id, {{"userAgent", "codex-double/0"}});
  if (method == "thread/start") return Answer::result(id, {{"thread", {{"id", thread_id_}}}});
  if (method == "thread/resume") {
    const std::string wanted = request["params"].value("threadId", thread_id_);
    for (const auto& child : child_threads_)
      if (child["id"] == wanted) return Answer::result(id, {{"thread", child}});
    return Answer::result(id, {{"thread", {{"id", wanted}}}});
  }
  if (method == "thread/list") return Answer::result(id, {{"data", child_threads_}, {"nextCursor", nullptr}});
  if (method == "turn/start") {
    last_turn_id_ = "turn-" + std::to_string(++turns_);
    return Answer::result(id, {{"turn", {{"id", last_turn_id_}, {"status", "inProgress"}, {"items", json::array()}}}});
  }
  if (method == "turn/steer") return Answer::result(id, {{"turnId", last_turn_id_}});
  if (method == "turn/interrupt") return Answer::result(id, json::object());
  return Answer::silence();
}

void CodexAppServer::serve(std::shared_ptr<WsConnection> conn) {
  bool control = false;
  bool first = true;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    json message;
    try {
      message = json::parse(conn->wait_for_frame(std::chrono::milliseconds(50)));
    } catch (const WaitTimeout&) {
      if (!conn->is_open()) return;
      continue;
    } catch (const std::exception&) {
      continue;
    }
    if (first) {
      first = false;
      const json* name = nullptr;
      const json::json_pointer p("/params/clientInfo/name");
      if (message.contains(p)) name = &message[p];
      if (name && *name == "korvel-dynamic-tools") {
        control = true;
        std::lock_guard lock(mutex_);
        control_connection_ = conn;
        if (connection_ == conn) connection_ = main_connection_;
      }
    }
    {
      std::lock_guard lock(mutex_);
      if (control) {
        control_received_.push_back(message);
        control_taken_.push_back(false);
      } else {
        received_.push_back(message);
        taken_.push_back(false);
      }
    }
    changed_.notify_all();
    if (message.contains("method") && message.contains("id")) {
      for (auto& reply : (control ? answer_control(message) : answer(message)).messages) conn->send_json(reply);
    }
  }
}

CodexAppServer::Answer CodexAppServer::answer_control(const json& request) {
  const std::string method = request.value("method", "");
  const json id = request.value("id", json());
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = control_handlers_.find(method);
    if (it != control_handlers_.end()) handler = it->second;
  }
  if (handler) return handler(request);
  std::lock_guard lock(mutex_);
  if (method == "initialize") return Answer::result(id, json::object());
  if (method == "mcpServerStatus/list") return Answer::result(id, {{"data", listing_}, {"nextCursor", nullptr}});
  if (method == "mcpServer/tool/call") {
    const std::string tool = request["params"].value("tool", "");
    return Answer::result(id, {{"content", json::array({{{"type", "text"}, {"text", "ran " + tool}}})}});
  }
  return Answer::silence();
}

void CodexAppServer::add_child_thread(std::string id, std::string parent, json thread) {
  std::lock_guard lock(mutex_);
  thread["id"] = std::move(id);
  thread["parentThreadId"] = std::move(parent);
  if (!thread.contains("status")) thread["status"] = {{"type", "idle"}};
  if (!thread.contains("turns")) thread["turns"] = json::array();
  child_threads_.push_back(std::move(thread));
}

void CodexAppServer::set_server_listing(json data) {
  std::lock_guard lock(mutex_);
  listing_ = std::move(data);
}

json CodexAppServer::korvel_core_listing() {
  json tools = json::object();
  for (const char* name : {"canvas_frame", "get_workspace_context", "ask_user", "desktop_interact", "update_task"})
    tools[name] = {{"description", std::string("The ") + name + " tool"},
                   {"inputSchema", {{"type", "object"}, {"properties", {{"x", {{"type", "string"}}}}}}}};
  return json::array({{{"name", "other"}, {"tools", json::object()}}, {{"name", "korvel-core"}, {"tools", tools}}});
}

void CodexAppServer::on_control(std::string method, Handler handler) {
  std::lock_guard lock(mutex_);
  control_handlers_[std::move(method)] = std::move(handler);
}

std::vector<json> CodexAppServer::control_received() const {
  std::lock_guard lock(mutex_);
  return control_received_;
}

json CodexAppServer::wait_for_control_request(const std::string& method, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  json found;
  const bool ok = changed_.wait_for(lock, timeout, [&] {
    for (std::size_t i = 0; i < control_received_.size(); ++i) {
      if (control_taken_[i] || control_received_[i].value("method", "") != method) continue;
      control_taken_[i] = true;
      found = control_received_[i];
      return true;
    }
    return false;
  });
  if (!ok) throw WaitTimeout("no " + method + " request on the control connection");
  return found;
}

std::shared_ptr<WsConnection> CodexAppServer::control_connection(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return control_connection_ != nullptr; }))
    throw WaitTimeout("no control connection to the Codex app server double");
  return control_connection_;
}

void CodexAppServer::send_control(const json& message) { control_connection()->send_json(message); }

void CodexAppServer::drop_control() { control_connection()->drop(); }

std::vector<json> CodexAppServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

json CodexAppServer::wait_for_request(const std::string& method, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  json found;
  const bool ok = changed_.wait_for(lock, timeout, [&] {
    for (std::size_t i = 0; i < received_.size(); ++i) {
      if (taken_[i] || received_[i].value("method", "") != method || !received_[i].contains("id")) continue;
      taken_[i] = true;
      found = received_[i];
      return true;
    }
    return false;
  });
  if (!ok) throw WaitTimeout("no " + method + " request from the client");
  return found;
}

json CodexAppServer::wait_for_reply(const json& id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  json found;
  const bool ok = changed_.wait_for(lock, timeout, [&] {
    for (std::size_t i = 0; i < received_.size(); ++i) {
      if (taken_[i] || received_[i].contains("method") || received_[i].value("id", json()) != id) continue;
      taken_[i] = true;
      found = received_[i];
      return true;
    }
    return false;
  });
  if (!ok) throw WaitTimeout("no reply from the client to request " + id.dump());
  return found;
}

std::shared_ptr<WsConnection> CodexAppServer::connection(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return connection_ != nullptr; }))
    throw WaitTimeout("no client connected to the Codex app server double");
  return connection_;
}

void CodexAppServer::send(const json& message) { connection()->send_json(message); }

void CodexAppServer::drop() { connection()->drop(); }

}  // namespace peers
