#include "app_lib/companion_core/korvel_browser/native_host_relay.hpp"

#include <cerrno>
#include <csignal>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "app_lib/companion_core/korvel_browser/host_channel.hpp"
#include "app_lib/companion_core/korvel_browser/host_channel_async.hpp"
#include "app_lib/companion_core/korvel_browser/host_channel_windows.hpp"
#include "app_lib/companion_core/korvel_browser/host_peer_windows.hpp"
#include "app_lib/companion_core/korvel_browser/native_host.hpp"
#include "platform/pipe.hpp"

namespace app_lib::companion_core::korvel_browser::native_host_relay {

namespace asio = boost::asio;
using host_channel::kOneMiB;
using host_channel::kSixteenMiB;
using host_channel::PipeSocket;

// ---------------------------------------------------------------------------------------------
// Executable identity

std::optional<ExecutableIdentity> executable_identity_of(const std::filesystem::path& path) {
  platform::pipe::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  return ExecutableIdentity{
      static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
      static_cast<std::uint64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<ExecutableIdentity> executable_identity() {
  // /proc/self/exe keeps leading to the running file after it is replaced, so the path is read
  // once and later calls look at whatever file stands at that path now.
  static const std::optional<std::filesystem::path> path = []() -> std::optional<std::filesystem::path> {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return target;
  }();
  if (!path) return std::nullopt;
  return executable_identity_of(*path);
}

// ---------------------------------------------------------------------------------------------
// Hello

std::optional<nlohmann::json> hello_of(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto is_true = [](const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
  };
  if (is_true(value, "hello")) return value;
  auto result = value.find("result");
  if (result != value.end() && result->is_object() && is_true(*result, "hello") && is_true(value, "ok"))
    return *result;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Options

namespace {

void write_all_to_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

RelayOptions RelayOptions::defaults() {
  RelayOptions options;
  options.pipe_name = [] { return host_channel_windows::pipe_name(); };
  options.is_this_korvel_app = [](std::int32_t pid) { return host_peer_windows::is_this_korvel_app(pid); };
  options.executable_identity = [] { return native_host_relay::executable_identity(); };
  options.write_error = [](std::string_view line) { write_all_to_fd(STDERR_FILENO, line); };
  return options;
}

// ---------------------------------------------------------------------------------------------
// Relay

namespace {

constexpr std::string_view kLinePrefix = "korvel browser host: ";

// One pipe connection, shared by the relay (writes) and its pipe reader (reads).
struct Connection {
  explicit Connection(PipeSocket s) : socket(std::move(s)) {}
  PipeSocket socket;
  bool stopped = false;  // the relay tore the connection down; the reader leaves without notice
};

void stop_connection(Connection& connection) {
  connection.stopped = true;
  boost::system::error_code ignored;
  connection.socket.shutdown(PipeSocket::shutdown_both, ignored);
  connection.socket.close(ignored);
}

asio::awaitable<void> pipe_to_browser(std::shared_ptr<Connection> connection, OutboundSender outbound,
                                      InboundSender inbound, std::uint64_t generation) {
  for (;;) {
    auto read = co_await host_channel::read_frame(connection->socket, kOneMiB);
    if (connection->stopped) co_return;
    if (!read || !*read) break;
    auto frame = host_channel::encode_frame(**read, kOneMiB);
    if (!frame) break;
    if (!outbound.send(std::move(*frame))) break;
  }
  inbound.send(PipeEnded{generation});
}

asio::awaitable<bool> write_frame(Connection& connection, const nlohmann::json& value) {
  auto frame = host_channel::encode_frame(value, kSixteenMiB);
  if (!frame) {
    // An oversize message is skipped and the connection goes on; the request a reply answers
    // fails at once rather than at its time limit.
    auto id = reply_id(value);
    if (!id) co_return true;
    frame = host_channel::encode_frame(too_large_reply(*id), kSixteenMiB);
    if (!frame) co_return true;
  }
  auto [error, written] = co_await asio::async_write(connection.socket, asio::buffer(*frame),
                                                     asio::as_tuple(asio::use_awaitable));
  co_return !error && written == frame->size();
}

class Relay {
 public:
  Relay(asio::io_context& io, InboundReceiver inbound, InboundSender inbound_sender,
        OutboundSender outbound, std::optional<ExecutableIdentity> identity_at_start,
        const RelayOptions& options)
      : io_(io),
        wake_(std::make_shared<asio::steady_timer>(io)),
        inbound_(std::move(inbound)),
        inbound_sender_(std::move(inbound_sender)),
        outbound_(std::move(outbound)),
        identity_at_start_(std::move(identity_at_start)),
        options_(options) {
    // Senders on other threads wake the waiting relay by cancelling its timer on this runtime.
    std::weak_ptr<asio::steady_timer> wake = wake_;
    inbound_.set_wake([&io, wake] {
      asio::post(io, [wake] {
        if (auto timer = wake.lock()) timer->cancel();
      });
    });
  }

  ~Relay() { inbound_.set_wake(nullptr); }

  asio::awaitable<int> run() {
    for (;;) {
      // Connect.
      std::shared_ptr<Connection> connection;
      std::string failure;
      if (auto name = options_.pipe_name(); !name) {
        failure = name.error();
      } else if (auto fd = platform::pipe::connect(*name); !fd) {
        failure = "the companion is not listening: " + fd.error();
      } else if (auto pid = platform::pipe::server_process_id(fd->get()); !pid) {
        failure = "no companion identity: " + pid.error();
      } else if (!options_.is_this_korvel_app(*pid)) {
        write_line("the companion is another Korvel app; exiting");
        co_return 1;
      } else {
        PipeSocket socket(io_);
        boost::system::error_code ec;
        socket.assign(asio::local::stream_protocol(), fd->get(), ec);
        if (ec) {
          failure = "the companion is not listening: " + ec.message();
        } else {
          fd->release();
          connection = std::make_shared<Connection>(std::move(socket));
        }
      }

      if (!connection) {
        if (failure != last_error_) {
          write_line(failure);
          last_error_ = failure;
        }
      } else {
        last_error_.clear();
        asio::co_spawn(io_, pipe_to_browser(connection, outbound_, inbound_sender_, generation_),
                       asio::detached);
        bool serving = true;
        if (hello_) serving = co_await write_frame(*connection, *hello_);
        while (serving) {
          auto next = co_await receive(Clock::time_point::max());
          if (!next) {
            stop_connection(*connection);
            co_return 0;
          }
          if (auto* message = std::get_if<Message>(&*next)) {
            if (auto hello = hello_of(message->value)) hello_ = std::move(*hello);
            serving = co_await write_frame(*connection, message->value);
          } else if (auto* ended = std::get_if<PipeEnded>(&*next)) {
            if (ended->generation == generation_) serving = false;
          } else if (auto* notice = std::get_if<Notice>(&*next)) {
            write_line(notice->text);
          } else {
            stop_connection(*connection);
            co_return end_of_input(std::get<InputEnded>(*next));
          }
        }
        stop_connection(*connection);
      }

      // Replacement check.
      if (identity_at_start_) {
        auto now = options_.executable_identity();
        if (!now || *now != *identity_at_start_) {
          write_line("this Korvel app was replaced; exiting");
          co_return 1;
        }
      }

      // Wait before the next attempt; the browser's messages only update the hello meanwhile.
      const auto deadline = Clock::now() + options_.retry_wait;
      for (;;) {
        auto next = co_await receive(deadline);
        if (timed_out_) break;
        if (!next) co_return 0;
        if (auto* ended = std::get_if<InputEnded>(&*next)) co_return end_of_input(*ended);
        if (auto* notice = std::get_if<Notice>(&*next)) write_line(notice->text);
        if (auto* message = std::get_if<Message>(&*next)) {
          if (auto hello = hello_of(message->value)) hello_ = std::move(*hello);
        }
      }
      ++generation_;
    }
  }

 private:
  using Clock = asio::steady_timer::clock_type;

  // The exit code for the end of standard input: a clean end is 0; a bad frame is a failure.
  int end_of_input(const InputEnded& ended) {
    if (ended.error.empty()) return 0;
    write_line(ended.error);
    return 1;
  }

  void write_line(std::string_view text) {
    std::string line;
    line.reserve(kLinePrefix.size() + text.size() + 1);
    line.append(kLinePrefix).append(text).push_back('\n');
    options_.write_error(line);
  }

  // The next inbound item; none when the queue is closed (or, with `timed_out_` set, when the
  // deadline passed first).
  asio::awaitable<std::optional<HostInbound>> receive(Clock::time_point deadline) {
    timed_out_ = false;
    for (;;) {
      std::optional<HostInbound> item;
      switch (inbound_.try_receive(item)) {
        case InboundReceiver::Poll::Item: co_return item;
        case InboundReceiver::Poll::Closed: co_return std::nullopt;
        case InboundReceiver::Poll::Empty: break;
      }
      if (Clock::now() >= deadline) {
        timed_out_ = true;
        co_return std::nullopt;
      }
      // A wake-up posted by a sender cancels this wait; spurious wake-ups only cause a re-check.
      wake_->expires_at(deadline);
      co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::io_context& io_;
  std::shared_ptr<asio::steady_timer> wake_;
  InboundReceiver inbound_;
  InboundSender inbound_sender_;
  OutboundSender outbound_;
  std::optional<ExecutableIdentity> identity_at_start_;
  const RelayOptions& options_;

  std::optional<nlohmann::json> hello_;
  std::string last_error_;
  std::uint64_t generation_ = 1;
  bool timed_out_ = false;
};

}  // namespace

int relay(InboundReceiver inbound, InboundSender inbound_sender, OutboundSender outbound,
          std::optional<ExecutableIdentity> identity_at_start, const RelayOptions& options) {
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    options.write_error(std::string(kLinePrefix) + "no runtime: " + e.what() + "\n");
    return 1;
  }

  int code = 1;
  {
    Relay relay(*io, std::move(inbound), std::move(inbound_sender), std::move(outbound),
                std::move(identity_at_start), options);
    asio::co_spawn(*io, relay.run(), [&](std::exception_ptr error, int result) {
      if (!error) {
        code = result;
        return;
      }
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        options.write_error(std::string(kLinePrefix) + e.what() + "\n");
      } catch (...) {
      }
      code = 1;
    });
    try {
      io->run();
    } catch (const std::exception& e) {
      options.write_error(std::string(kLinePrefix) + e.what() + "\n");
      code = 1;
    }
    // The relay's last senders and the wake-up go with it; pending handlers are dropped next.
  }
  io.reset();
  return code;
}

// ---------------------------------------------------------------------------------------------
// Threads and host mode

nlohmann::json too_large_reply(std::uint64_t id) {
  return nlohmann::json{{"error", kReplyTooLarge}, {"id", id}, {"ok", false}};
}

std::optional<std::uint64_t> reply_id(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  if (id == value.end() || !id->is_number_integer()) return std::nullopt;
  if (!id->is_number_unsigned() && id->get<std::int64_t>() < 0) return std::nullopt;
  return id->get<std::uint64_t>();
}

void read_standard_input(InboundSender inbound, int fd) {
  for (;;) {
    std::uint32_t oversize = 0;
    auto read = native_host::read_message(fd, kSixteenMiB, &oversize);
    if (read && *read) {
      if (!inbound.send(Message{std::move(**read)})) return;
      continue;
    }
    if (!read && oversize > 0) {
      auto id = native_host::read_through(fd, oversize);
      if (!id) {
        inbound.send(InputEnded{"bad message from the browser: " + id.error().message});
        return;
      }
      const bool sent = *id ? inbound.send(Message{too_large_reply(**id)})
                            : inbound.send(Notice{fmt::format("skipped a message of {} bytes from the browser: "
                                                              "more than 16 MiB",
                                                              oversize)});
      if (!sent) return;
      continue;
    }
    inbound.send(InputEnded{read ? std::string() : "bad message from the browser: " + read.error().message});
    return;
  }
}

void write_standard_output(OutboundReceiver outbound, int fd) {
  while (auto frame = outbound.receive()) {
    std::size_t done = 0;
    while (done < frame->size()) {
      ssize_t n = ::write(fd, frame->data() + done, frame->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
}

int run_host() { return run_host(HostOptions{}); }

int run_host(HostOptions options) {
  // A browser that closes its end must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto [inbound_sender, inbound] = relay_queue::make_queue<HostInbound>();
  auto [outbound, outbound_receiver] = relay_queue::make_queue<Frame>();
  std::thread input(read_standard_input, inbound_sender, options.stdin_fd);
  std::thread output(write_standard_output, std::move(outbound_receiver), options.stdout_fd);
  if (!options.join_threads) {
    input.detach();
    output.detach();
  }

  auto identity_at_start = options.relay.executable_identity();
  int code = relay(std::move(inbound), std::move(inbound_sender), std::move(outbound),
                   std::move(identity_at_start), options.relay);

  if (options.join_threads) {
    output.join();
    input.join();
  }
  return code;
}

}  // namespace app_lib::companion_core::korvel_browser::native_host_relay
