#include "peers/opencode_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace peers {

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string reason_of(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string chunk(std::string_view bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return std::string(size) + std::string(bytes) + "\r\n";
}

}  // namespace

std::optional<std::string> OcRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return v;
  }
  return std::nullopt;
}

struct FakeOpenCodeServer::Impl {
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::thread> workers;
  std::set<int> open_fds;
  std::vector<int> streams;
  std::size_t stream_count = 0;
  std::vector<OcRequest> requests;
  int session_counter = 0;
  std::set<std::string> sessions;
  std::map<std::string, nlohmann::json> children;
  nlohmann::json status = nlohmann::json::object();
  std::map<std::string, nlohmann::json> messages;
  std::map<std::pair<std::string, std::string>, nlohmann::json> single_messages;
  nlohmann::json provider = nlohmann::json{{"all", nlohmann::json::array()}};
  std::map<std::string, OcReply> replies;
  unsigned event_status = 200;
  int refuse_events = 0;

  void accept_loop() {
    while (!stopping.load()) {
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mutex);
      open_fds.insert(fd);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }

  void close_fd(int fd) {
    std::lock_guard lock(mutex);
    if (open_fds.erase(fd)) ::close(fd);
    std::erase(streams, fd);
  }

  void serve(int fd) {
    std::string data;
    char buf[4096];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return close_fd(fd);
      data.append(buf, static_cast<std::size_t>(n));
    }
    OcRequest req;
    std::string head = data.substr(0, head_end);
    std::string body = data.substr(head_end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        std::string lower = name;
        for (auto& c : lower) c = static_cast<char>(std::tolower(c));
        if (lower == "content-length") length = std::stoul(value);
        req.headers.emplace_back(name, value);
      }
      pos = end + 2;
    }
    while (body.size() < length) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return close_fd(fd);
      body.append(buf, static_cast<std::size_t>(n));
    }
    req.body = body.substr(0, length);
    {
      std::lock_guard lock(mutex);
      requests.push_back(req);
    }
    changed.notify_all();
    if (req.method == "GET" && req.target == "/event") return open_stream(fd);
    OcReply reply = route(req);
    if (reply.drop) return close_fd(fd);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) +
                      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
    write_all(fd, out);
    close_fd(fd);
  }

  void open_stream(int fd) {
    std::unique_lock lock(mutex);
    if (refuse_events > 0) {
      --refuse_events;
      lock.unlock();
      return close_fd(fd);
    }
    if (event_status < 200 || event_status > 299) {
      const unsigned s = event_status;
      lock.unlock();
      write_all(fd, "HTTP/1.1 " + std::to_string(s) + " " + reason_of(s) +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return close_fd(fd);
    }
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    streams.push_back(fd);
    ++stream_count;
    changed.notify_all();
  }

  static std::vector<std::string> split_path(const std::string& target) {
    std::string path = target.substr(0, target.find('?'));
    std::vector<std::string> out;
    std::size_t pos = 1;
    while (pos <= path.size()) {
      auto end = path.find('/', pos);
      if (end == std::string::npos) end = path.size();
      out.push_back(path.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  }

  OcReply route(const OcRequest& req) {
    std::lock_guard lock(mutex);
    if (auto it = replies.find(req.method + " " + req.target); it != replies.end()) return it->second;
    const auto seg = split_path(req.target);
    if (req.method == "GET" && req.target == "/health") return OcReply::json({{"healthy", true}});
    if (req.method == "GET" && seg.size() == 1 && seg[0] == "provider") return OcReply::json(provider);
    if (req.method == "POST" && seg.size() == 3 && (seg[0] == "question" || seg[0] == "permission"))
      return OcReply::json(true);
    if (seg.empty() || seg[0] != "session") return OcReply{404, "", false};
    if (req.method == "POST" && seg.size() == 1) {
      const std::string id = "ses_" + std::to_string(++session_counter);
      sessions.insert(id);
      return OcReply::json({{"id", id}});
    }
    if (req.method == "GET" && seg.size() == 2 && seg[1] == "status") return OcReply::json(status);
    if (seg.size() < 2) return OcReply{404, "", false};
    const std::string& id = seg[1];
    if (req.method == "GET" && seg.size() == 2) {
      if (sessions.contains(id)) return OcReply::json({{"id", id}});
      return OcReply{404, R"({"error":"not found"})", false};
    }
    if (req.method == "POST" && seg.size() == 3 && seg[2] == "prompt_async") return OcReply{204, "", false};
    if (req.method == "POST" && seg.size() == 3 && seg[2] == "summarize") return OcReply::json(true);
    if (req.method == "POST" && seg.size() == 3 && seg[2] == "abort") return OcReply::json(true);
    if (req.method == "GET" && seg.size() == 3 && seg[2] == "children") {
      auto it = children.find(id);
      return OcReply::json(it == children.end() ? nlohmann::json::array() : it->second);
    }
    if (req.method == "GET" && seg.size() == 3 && seg[2] == "message") {
      auto it = messages.find(id);
      return OcReply::json(it == messages.end() ? nlohmann::json::array() : it->second);
    }
    if (req.method == "GET" && seg.size() == 4 && seg[2] == "message") {
      auto it = single_messages.find({id, seg[3]});
      if (it == single_messages.end()) return OcReply{404, "", false};
      return OcReply::json(it->second);
    }
    return OcReply{404, "", false};
  }

  void to_streams(const std::string& bytes) {
    std::lock_guard lock(mutex);
    for (int fd : streams) write_all(fd, chunk(bytes));
  }
};

FakeOpenCodeServer::FakeOpenCodeServer() : impl_(std::make_unique<Impl>()) {
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0) {
    throw std::runtime_error("fake OpenCode server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

FakeOpenCodeServer::~FakeOpenCodeServer() {
  impl_->stopping.store(true);
  impl_->acceptor.join();
  ::close(impl_->listen_fd);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
  std::lock_guard lock(impl_->mutex);
  for (int fd : impl_->open_fds) ::close(fd);
  impl_->open_fds.clear();
}

std::uint16_t FakeOpenCodeServer::port() const { return impl_->port; }
std::string FakeOpenCodeServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeOpenCodeServer::add_session(const std::string& id) {
  std::lock_guard lock(impl_->mutex);
  impl_->sessions.insert(id);
}
void FakeOpenCodeServer::set_children(const std::string& parent, nlohmann::json children) {
  std::lock_guard lock(impl_->mutex);
  impl_->children[parent] = std::move(children);
}
void FakeOpenCodeServer::set_status(nlohmann::json status_map) {
  std::lock_guard lock(impl_->mutex);
  impl_->status = std::move(status_map);
}
void FakeOpenCodeServer::set_messages(const std::string& session, nlohmann::json messages) {
  std::lock_guard lock(impl_->mutex);
  impl_->messages[session] = std::move(messages);
}
void FakeOpenCodeServer::set_message(const std::string& session, const std::string& message_id,
                                     nlohmann::json message) {
  std::lock_guard lock(impl_->mutex);
  impl_->single_messages[{session, message_id}] = std::move(message);
}
void FakeOpenCodeServer::set_provider(nlohmann::json catalogue) {
  std::lock_guard lock(impl_->mutex);
  impl_->provider = std::move(catalogue);
}
void FakeOpenCodeServer::set_reply(const std::string& method, const std::string& target, OcReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies[method + " " + target] = std::move(reply);
}
void FakeOpenCodeServer::set_event_status(unsigned status) {
  std::lock_guard lock(impl_->mutex);
  impl_->event_status = status;
}
void FakeOpenCodeServer::refuse_event_connections(int count) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse_events = count;
}
std::size_t FakeOpenCodeServer::event_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stream_count;
}
void FakeOpenCodeServer::wait_for_event_connections(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->stream_count >= count; })) {
    throw WaitTimeout("no OpenCode event stream connection");
  }
}
void FakeOpenCodeServer::send_event(const nlohmann::json& event) { impl_->to_streams("data: " + event.dump() + "\n\n"); }
void FakeOpenCodeServer::send_raw(std::string bytes) { impl_->to_streams(bytes); }
void FakeOpenCodeServer::end_streams() {
  std::vector<int> fds;
  {
    std::lock_guard lock(impl_->mutex);
    fds = impl_->streams;
    for (int fd : fds) write_all(fd, "0\r\n\r\n");
  }
  for (int fd : fds) impl_->close_fd(fd);
}
void FakeOpenCodeServer::drop_streams() {
  std::vector<int> fds;
  {
    std::lock_guard lock(impl_->mutex);
    fds = impl_->streams;
  }
  for (int fd : fds) impl_->close_fd(fd);
}

std::vector<OcRequest> FakeOpenCodeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

OcRequest FakeOpenCodeServer::wait_for_request(std::string prefix, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  std::optional<OcRequest> found;
  auto match = [&] {
    for (const auto& r : impl_->requests) {
      if ((r.method + " " + r.target).starts_with(prefix)) {
        found = r;
        return true;
      }
    }
    return false;
  };
  if (!impl_->changed.wait_for(lock, timeout, match)) throw WaitTimeout("no request " + prefix);
  return *found;
}

std::size_t FakeOpenCodeServer::count_requests(std::string_view prefix) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(), [&](const auto& r) {
    return (r.method + " " + r.target).starts_with(prefix);
  }));
}

}  // namespace peers
