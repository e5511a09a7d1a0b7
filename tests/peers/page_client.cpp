#include "peers/page_client.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace peers {

PageClient::PageClient(const std::filesystem::path& socket, Capability capability) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket.string();
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("page socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::string error = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("cannot reach the page socket " + path + ": " + error);
  }
  if (capability == Capability::none) return;
  // The program's capability, from the private file beside its socket, as the user's tools read it.
  std::ifstream key(socket.parent_path() / "page.key");
  std::string text;
  std::getline(key, text);
  if (text.empty()) {
    ::close(fd_);
    throw std::runtime_error("no page capability beside " + path);
  }
  send_json({{"capability", text}});
}

PageClient::~PageClient() {
  if (fd_ >= 0) ::close(fd_);
}

void PageClient::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("page socket send: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PageClient::close_write() { ::shutdown(fd_, SHUT_WR); }

std::optional<std::string> PageClient::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw WaitTimeout("no line from the page socket in time");
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // ended (a reset counts as the end)
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

nlohmann::json PageClient::read_json(std::chrono::milliseconds timeout) {
  auto line = read_line(timeout);
  if (!line) throw std::runtime_error("the page socket closed the connection");
  return nlohmann::json::parse(*line);
}

bool PageClient::wait_closed(std::chrono::milliseconds timeout) {
  try {
    while (read_line(timeout)) {
    }
    return true;
  } catch (const WaitTimeout&) {
    return false;
  }
}

nlohmann::json PageClient::attach_with_scripts(std::string_view label) {
  send_json({{"attach", label}, {"scripts", true}});
  return attach_answer();
}

nlohmann::json PageClient::attach(std::string_view label) {
  send_json({{"attach", label}});
  return attach_answer();
}

nlohmann::json PageClient::attach_answer() {
  while (true) {
    auto line = read_json();
    if (line.contains("event")) {
      events_.push_back(std::move(line));
      continue;
    }
    return line;
  }
}

nlohmann::json PageClient::call(std::string_view cmd, const nlohmann::json& args, std::chrono::milliseconds timeout) {
  return await_answer(start_call(cmd, args), timeout);
}

std::int64_t PageClient::start_call(std::string_view cmd, const nlohmann::json& args) {
  const std::int64_t id = next_id_++;
  send_json({{"id", id}, {"cmd", cmd}, {"args", args}});
  return id;
}

nlohmann::json PageClient::await_answer(std::int64_t id, std::chrono::milliseconds timeout,
                                        const std::function<void(const nlohmann::json&)>& on_event) {
  while (true) {
    if (auto kept = answers_.find(id); kept != answers_.end()) {
      nlohmann::json answer = std::move(kept->second);
      answers_.erase(kept);
      return answer;
    }
    if (on_event && !events_.empty()) {
      nlohmann::json event = std::move(events_.front());
      events_.pop_front();
      on_event(event);
      continue;
    }
    auto line = read_json(timeout);
    if (line.contains("event")) {
      if (on_event) {
        on_event(line);
      } else {
        events_.push_back(std::move(line));
      }
      continue;
    }
    if (line.contains("attached")) continue;
    const nlohmann::json line_id = line.value("id", nlohmann::json());
    if (line_id == id) return line;
    if (line_id.is_number_integer() && line_id.get<std::int64_t>() < next_id_) {
      answers_[line_id.get<std::int64_t>()] = std::move(line);
      continue;
    }
    throw std::runtime_error("unexpected line from the page socket: " + line.dump());
  }
}

nlohmann::json PageClient::next_event(std::chrono::milliseconds timeout) {
  if (!events_.empty()) {
    auto event = std::move(events_.front());
    events_.pop_front();
    return event;
  }
  while (true) {
    auto line = read_json(timeout);
    if (line.contains("event")) return line;
    // The answer of a started call is kept for its await_answer().
    const nlohmann::json line_id = line.value("id", nlohmann::json());
    if (line_id.is_number_integer() && line_id.get<std::int64_t>() < next_id_)
      answers_[line_id.get<std::int64_t>()] = std::move(line);
  }
}

}  // namespace peers
