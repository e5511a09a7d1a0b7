#include "base/process/pipe.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "base/process/process.hpp"

namespace base::process {

namespace asio = boost::asio;

namespace {

// Writing to a pipe whose reader is gone raises SIGPIPE, which would end this program; the
// write must fail with EPIPE instead. Children get the default action back before exec.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sigaction(SIGPIPE, nullptr, &sa);
    if (sa.sa_handler == SIG_DFL) {
      sa.sa_handler = SIG_IGN;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = 0;
      sigaction(SIGPIPE, &sa, nullptr);
    }
  });
}

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

// A descriptor owned first as a plain fd, then by an asio stream descriptor on first use.
struct Fd {
  int fd = -1;
  std::optional<asio::posix::stream_descriptor> desc;

  explicit Fd(int f) : fd(f) {}
  ~Fd() { close(); }

  asio::posix::stream_descriptor& on(const asio::any_io_executor& ex) {
    if (!desc) desc.emplace(ex, fd);
    return *desc;
  }
  void close() {
    if (desc) {
      boost::system::error_code ignored;
      desc->close(ignored);
      desc.reset();
    } else if (fd >= 0) {
      ::close(fd);
    }
    fd = -1;
  }
};

}  // namespace

// ---- PipeReader

struct PipeReader::Impl {
  Fd fd;
  std::string buffered;  // read but not yet handed out by read_line
  bool eof = false;
  explicit Impl(int f) : fd(f) {}
};

PipeReader::PipeReader(int fd) : impl_(std::make_unique<Impl>(fd)) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

void PipeReader::close() { impl_->fd.close(); }
bool PipeReader::is_open() const { return impl_->fd.fd >= 0; }
int PipeReader::native_handle() const { return impl_->fd.fd; }

asio::awaitable<std::size_t> PipeReader::read_some(std::span<char> buf) {
  if (!impl_->buffered.empty()) {
    std::size_t n = std::min(buf.size(), impl_->buffered.size());
    std::copy_n(impl_->buffered.data(), n, buf.data());
    impl_->buffered.erase(0, n);
    co_return n;
  }
  if (impl_->eof || impl_->fd.fd < 0 || buf.empty()) co_return 0;
  auto ex = co_await asio::this_coro::executor;
  auto& d = impl_->fd.on(ex);
  auto [ec, n] = co_await d.async_read_some(asio::buffer(buf.data(), buf.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) {
    impl_->eof = true;  // end of stream, or an error that ends it all the same
    co_return 0;
  }
  co_return n;
}

asio::awaitable<std::optional<std::string>> PipeReader::read_line(std::size_t max_line) {
  if (max_line == 0) max_line = 1;
  std::size_t scanned = 0;
  for (;;) {
    auto& b = impl_->buffered;
    auto nl = b.find('\n', scanned);
    if (nl != std::string::npos && nl <= max_line) {
      std::string line = b.substr(0, nl);
      b.erase(0, nl + 1);
      co_return line;
    }
    if (b.size() >= max_line) {
      std::string chunk_of_line = b.substr(0, max_line);
      b.erase(0, max_line);
      co_return chunk_of_line;
    }
    scanned = b.size();
    if (impl_->eof || impl_->fd.fd < 0) {
      if (b.empty()) co_return std::nullopt;
      std::string last = std::move(b);
      b.clear();
      co_return last;
    }
    char chunk[8192];
    auto ex = co_await asio::this_coro::executor;
    auto& d = impl_->fd.on(ex);
    auto [ec, n] = co_await d.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      impl_->eof = true;
      continue;
    }
    impl_->buffered.append(chunk, n);
  }
}

asio::awaitable<std::string> PipeReader::read_to_end(std::size_t max_bytes, bool* truncated) {
  std::string out;
  bool cut = false;
  auto keep = [&](const char* p, std::size_t n) {
    std::size_t room = max_bytes - out.size();
    if (n > room) cut = true;
    out.append(p, std::min(n, room));
  };
  keep(impl_->buffered.data(), impl_->buffered.size());
  impl_->buffered.clear();
  char chunk[16384];
  for (;;) {
    std::size_t n = co_await read_some(std::span<char>(chunk, sizeof chunk));
    if (n == 0) break;
    keep(chunk, n);
  }
  if (truncated) *truncated = cut;
  co_return out;
}

// ---- PipeWriter

struct PipeWriter::Impl {
  Fd fd;
  explicit Impl(int f) : fd(f) {}
};

PipeWriter::PipeWriter(int fd) : impl_(std::make_unique<Impl>(fd)) { ignore_sigpipe(); }
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

void PipeWriter::close() { impl_->fd.close(); }
bool PipeWriter::is_open() const { return impl_->fd.fd >= 0; }
int PipeWriter::native_handle() const { return impl_->fd.fd; }

asio::awaitable<std::expected<void, std::string>> PipeWriter::write_all(std::string_view data) {
  if (impl_->fd.fd < 0) co_return std::unexpected(os_error_text(EBADF));
  auto ex = co_await asio::this_coro::executor;
  auto& d = impl_->fd.on(ex);
  auto [ec, n] = co_await asio::async_write(d, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::unexpected(error_text(ec));
  co_return std::expected<void, std::string>{};
}

}  // namespace base::process
