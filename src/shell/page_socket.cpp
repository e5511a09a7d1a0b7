#include "shell/page_socket.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "base/fs/private_file.hpp"
#include "base/random.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "platform/pipe.hpp"
#include "shell/app.hpp"
#include "shell/page_events.hpp"

namespace shell {
namespace {

constexpr std::string_view kPageLog = "shell";
constexpr std::size_t kPageReadChunk = 64 * 1024;
constexpr std::string_view kPageShuttingDown = "the program is shutting down";

using platform::pipe::UniqueFd;

std::string page_json_text(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string page_answer_line(const nlohmann::json& id, const InvokeResult& result) {
  if (result)
    return fmt::format("{{\"id\":{},\"ok\":{}}}\n", page_json_text(id),
                       result->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  return fmt::format("{{\"id\":{},\"error\":{}}}\n", page_json_text(id), page_json_text(result.error()));
}

std::string page_error_line(const nlohmann::json& id, std::string_view text) {
  return page_answer_line(id, std::unexpected(std::string(text)));
}

std::expected<void, std::string> page_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("cannot create the page socket folder {}: {}", folder.string(), std::strerror(errno)));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return std::unexpected(fmt::format("cannot inspect the page socket folder {}: {}", folder.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(fmt::format("the page socket folder {} is not a private folder of this user", folder.string()));
  return {};
}

// One client. `fd`, `in`, `scanned` and `eof` belong to the serving thread; the rest is guarded
// by `m`.
struct PageConnection {
  explicit PageConnection(UniqueFd f) : fd(std::move(f)) {}

  UniqueFd fd;
  std::string in;           // bytes read and not yet taken as lines
  std::size_t scanned = 0;  // bytes of `in` known to hold no line feed
  bool eof = false;         // the client will send nothing more
  bool capable = false;     // it presented the capability

  std::mutex m;
  std::optional<std::string> label;  // once attached
  bool renderer = false;             // attached as the page's renderer process
  bool attaching = false;
  std::size_t in_flight = 0;
  std::deque<std::string> out;
  std::size_t out_bytes = 0;
  std::size_t out_offset = 0;  // bytes of out.front() already written
  bool dropped = false;        // its queue overflowed: the serving thread closes it
  bool closed = false;         // nothing more is queued for it
};

// A call the client sent.
struct PageCall {
  nlohmann::json id;
  std::string cmd;
  nlohmann::json args;
};

// What the serving thread, the event observer and the answers share. Lock order: the shell's
// lock (the observer runs under it), then `m`, then a connection's `m`. Nothing here calls into
// the App while holding one of these locks.
struct PageHub {
  PageSocket::Options options;
  UniqueFd wake_read;
  UniqueFd wake_write;
  std::atomic<bool> wake_pending{false};

  std::mutex m;
  std::vector<std::shared_ptr<PageConnection>> clients;

  void wake() {
    if (wake_pending.exchange(true)) return;
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_write.get(), &c, 1);
  }

  // Queues a line for the client (whose `m` the caller holds); an overflowing queue drops the
  // client instead, so one that stops reading costs at most `max_queued_bytes`.
  void queue_locked(PageConnection& c, std::string line) {
    if (c.closed || c.dropped) return;
    if (!c.out.empty() && c.out_bytes + line.size() > options.max_queued_bytes) {
      c.dropped = true;
      c.out.clear();
      c.out_bytes = 0;
      c.out_offset = 0;
      return;
    }
    c.out_bytes += line.size();
    c.out.push_back(std::move(line));
  }

  void queue(PageConnection& c, std::string line) {
    {
      std::lock_guard lock(c.m);
      queue_locked(c, std::move(line));
    }
    wake();
  }

  // Tells the clients of the window that its page was loaded again.
  void reloaded(std::string_view label) {
    const std::string line = fmt::format("{{\"reloaded\":{}}}\n", page_json_text(label));
    bool queued = false;
    {
      std::lock_guard lock(m);
      for (auto& c : clients) {
        std::lock_guard client_lock(c->m);
        if (!c->label || *c->label != label) continue;
        queue_locked(*c, line);
        queued = true;
      }
    }
    if (queued) wake();
  }

  // Runs under the shell's lock, in the order the pages receive events.
  void deliver(std::string_view label, const PageEvent& event) {
    std::string line;
    bool queued = false;
    std::lock_guard lock(m);
    for (auto& c : clients) {
      std::lock_guard client_lock(c->m);
      if (!c->label || *c->label != label) continue;
      if (line.empty())
        line = fmt::format("{{\"event\":{},\"payload\":{}}}\n", page_json_text(event.name), event.payload);
      queue_locked(*c, line);
      queued = true;
    }
    if (queued) wake();
  }
};

}  // namespace

struct PageSocket::Impl {
  App app;
  std::shared_ptr<PageHub> hub;
  std::optional<platform::pipe::Listener> listener;
  std::filesystem::path path;
  std::shared_ptr<PageEventObservers> observers;
  std::uint64_t observer = 0;
  std::uint64_t window_listener = 0;
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::string capability;
  std::filesystem::path capability_path;

  explicit Impl(App a) : app(std::move(a)) {}

  void serve();
  void accept_client();
  // Reads what the client sent; false when the connection is to be closed.
  bool read_client(PageConnection& c);
  // Takes the complete lines read so far while the client may send more; false to close.
  bool take_lines(const std::shared_ptr<PageConnection>& c);
  void handle_line(const std::shared_ptr<PageConnection>& c, std::string_view line);
  // Attaches the client as `label` on the main thread, then runs `call` when one came first.
  void start_attach(const std::shared_ptr<PageConnection>& c, std::string label, nlohmann::json id,
                    std::optional<PageCall> call, bool scripts = false, bool renderer = false);
  void start_call(const std::shared_ptr<PageConnection>& c, const std::string& label, PageCall call);
  // Writes what is queued; false when the connection is to be closed.
  bool flush_client(PageConnection& c);
  void close_client(const std::shared_ptr<PageConnection>& c, std::string_view why);
};

namespace {

// Runs one call through the command bridge; on the main thread.
void page_invoke(App& app, const std::shared_ptr<PageHub>& hub, const std::shared_ptr<PageConnection>& c,
                 const std::string& label, PageCall call) {
  auto on_answer = [hub, c, id = std::move(call.id)](InvokeResult result) {
    std::string line = page_answer_line(id, result);
    {
      std::lock_guard lock(c->m);
      if (c->in_flight > 0) --c->in_flight;
      hub->queue_locked(*c, std::move(line));
    }
    hub->wake();
  };
  app.invoke(label, std::move(call.cmd), InvokeBody(std::move(call.args)), std::move(on_answer));
}

void page_refuse_call(PageHub& hub, PageConnection& c, const nlohmann::json& id, std::string_view text) {
  {
    std::lock_guard lock(c.m);
    if (c.in_flight > 0) --c.in_flight;
    hub.queue_locked(c, page_error_line(id, text));
  }
  hub.wake();
}

// Stands for a main-thread job until it runs. A job the loop drops unrun (it has ended) answers
// with the shutting-down error when it goes, so no client waits for ever.
struct PageUnrunJob {
  PageUnrunJob(std::shared_ptr<PageHub> h, std::shared_ptr<PageConnection> conn, nlohmann::json answer_id,
               bool call)
      : hub(std::move(h)), c(std::move(conn)), id(std::move(answer_id)), counted(call) {}
  PageUnrunJob(const PageUnrunJob&) = delete;
  PageUnrunJob& operator=(const PageUnrunJob&) = delete;
  ~PageUnrunJob() {
    if (ran) return;
    {
      std::lock_guard lock(c->m);
      c->attaching = false;
      if (counted && c->in_flight > 0) --c->in_flight;
      hub->queue_locked(*c, page_error_line(id, kPageShuttingDown));
    }
    hub->wake();
  }

  std::shared_ptr<PageHub> hub;
  std::shared_ptr<PageConnection> c;
  nlohmann::json id;
  bool counted;  // the job answers a call
  bool ran = false;
};

void page_post(App& app, std::shared_ptr<PageUnrunJob> unrun, std::function<void()> body) {
  (void)app.run_on_main([unrun = std::move(unrun), body = std::move(body)] {
    unrun->ran = true;
    body();
  });
}

}  // namespace

PageLine read_page_line(std::string_view line) {
  PageLine out;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return out;  // blank lines are ignored
  out.kind = PageLine::Kind::malformed;
  auto parsed = base::json::parse_outside(line);
  if (!parsed || !parsed->is_object()) {
    const bool deep = !parsed && parsed.error().starts_with(base::json::kTooDeep);
    out.error = deep ? "malformed line: " + parsed.error() : "malformed line: not a JSON object";
    return out;
  }
  auto& v = *parsed;
  if (v.contains("id")) out.id = v["id"];
  if (v.contains("capability")) {
    if (!v["capability"].is_string()) {
      out.error = "malformed line: `capability` must be a string";
      return out;
    }
    out.capability = v["capability"].get<std::string>();
  }
  const bool has_attach = v.contains("attach");
  const bool has_cmd = v.contains("cmd");
  if (v.contains("failed") && !has_attach && !has_cmd) {
    const auto& f = v["failed"];
    if (!f.is_object()) {
      out.error = "malformed line: `failed` must be an object";
      return out;
    }
    // A member that is no integer is a value nobody could read.
    auto integer = [&](const char* key) -> std::optional<std::int64_t> {
      if (!f.contains(key) || !f[key].is_number_integer()) return std::nullopt;
      if (f[key].is_number_unsigned() && f[key].get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
      return f[key].get<std::int64_t>();
    };
    out.kind = PageLine::Kind::failed;
    out.failure = PageFailure{integer("kind"), integer("reason"), integer("exit")};
    return out;
  }
  if (!has_attach && !has_cmd && out.capability) {
    out.kind = PageLine::Kind::capability;
    return out;
  }
  if (has_attach == has_cmd) {
    out.error = "malformed line: expected either `cmd` or `attach`";
    return out;
  }
  if (has_attach) {
    const auto& label = v["attach"];
    if (!label.is_string() || !valid_label(label.get_ref<const std::string&>())) {
      out.error = "malformed line: `attach` must be a window label";
      return out;
    }
    out.kind = PageLine::Kind::attach;
    out.label = label.get<std::string>();
    out.scripts = v.contains("scripts") && v["scripts"].is_boolean() && v["scripts"].get<bool>();
    out.renderer = v.contains("renderer") && v["renderer"].is_boolean() && v["renderer"].get<bool>();
    return out;
  }
  if (!v["cmd"].is_string()) {
    out.error = "malformed line: `cmd` must be a string";
    return out;
  }
  out.kind = PageLine::Kind::call;
  out.cmd = v["cmd"].get<std::string>();
  out.args = v.contains("args") ? std::move(v["args"]) : nlohmann::json::object();
  return out;
}

void PageSocket::Impl::start_attach(const std::shared_ptr<PageConnection>& c, std::string label, nlohmann::json id,
                                    std::optional<PageCall> call, bool scripts, bool renderer) {
  {
    std::lock_guard lock(c->m);
    c->attaching = true;
    if (call) ++c->in_flight;
  }
  auto unrun = std::make_shared<PageUnrunJob>(hub, c, call ? call->id : id, call.has_value());
  page_post(app, std::move(unrun), [app = app, hub = hub, c, label, id, call, scripts, renderer]() mutable {
    std::optional<std::string> error;
    if (!app.window(label)) {
      WindowOptions o;
      o.label = label;
      o.url = WebviewUrl::app("index.html");
      o.visible = false;
      o.focused = false;
      auto created = app.create_window(std::move(o));
      if (!created && !app.window(label)) error = created.error();
    }
    {
      std::lock_guard hub_lock(hub->m);
      std::lock_guard lock(c->m);
      c->attaching = false;
      if (!error) {
        c->label = label;
        c->renderer = renderer;
        if (scripts) {
          auto record = app.window(label);
          nlohmann::json answer = {{"attached", label},
                                   {"scripts", record ? record->initialization_scripts : std::vector<std::string>{}}};
          hub->queue_locked(*c, answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
        } else {
          hub->queue_locked(*c, fmt::format("{{\"attached\":{}}}\n", page_json_text(label)));
        }
      } else if (!call) {
        hub->queue_locked(*c, page_error_line(id, *error));
      }
    }
    hub->wake();
    if (!call) return;
    if (error) {
      page_refuse_call(*hub, *c, call->id, *error);
      return;
    }
    page_invoke(app, hub, c, label, std::move(*call));
  });
}

void PageSocket::Impl::start_call(const std::shared_ptr<PageConnection>& c, const std::string& label, PageCall call) {
  {
    std::lock_guard lock(c->m);
    ++c->in_flight;
  }
  auto unrun = std::make_shared<PageUnrunJob>(hub, c, call.id, true);
  page_post(app, std::move(unrun), [app = app, hub = hub, c, label, call = std::move(call)]() mutable {
    page_invoke(app, hub, c, label, std::move(call));
  });
}

void PageSocket::Impl::handle_line(const std::shared_ptr<PageConnection>& c, std::string_view line) {
  PageLine read = read_page_line(line);
  if (read.kind == PageLine::Kind::blank) return;
  // Only a client that presents the capability is served; one that does not, or presents a wrong
  // one, gets the refusal and loses its connection.
  if (read.capability || !c->capable) {
    const bool right = read.capability && read.capability->size() == capability.size() &&
                       CRYPTO_memcmp(read.capability->data(), capability.data(), capability.size()) == 0;
    if (!right) {
      hub->queue(*c, page_error_line(read.id, PageSocket::kNoCapability));
      c->eof = true;
      c->in.clear();
      c->scanned = 0;
      base::log::warn(kPageLog, "page socket: refused a client that did not present the page capability");
      return;
    }
    c->capable = true;
  }
  if (read.kind == PageLine::Kind::capability) return;
  if (read.kind == PageLine::Kind::malformed) {
    hub->queue(*c, page_error_line(read.id, read.error));
    return;
  }
  std::optional<std::string> attached;
  bool attaching = false;
  {
    std::lock_guard lock(c->m);
    attached = c->label;
    attaching = c->attaching;
  }
  if (read.kind == PageLine::Kind::attach) {
    if (attached || attaching) {
      hub->queue(*c, page_error_line(read.id, fmt::format("already attached as window `{}`", attached.value_or(""))));
      return;
    }
    start_attach(c, std::move(read.label), std::move(read.id), std::nullopt, read.scripts, read.renderer);
    return;
  }
  if (read.kind == PageLine::Kind::failed) {
    if (!attached) {
      hub->queue(*c, page_error_line(read.id, "this client is not attached to a window"));
      return;
    }
    app.report_page_failure(*attached, read.failure);
    return;
  }
  PageCall call{std::move(read.id), std::move(read.cmd), std::move(read.args)};
  if (!attached) {
    start_attach(c, std::string(PageSocket::kDefaultLabel), nullptr, std::move(call));
    return;
  }
  start_call(c, *attached, std::move(call));
}

bool PageSocket::Impl::take_lines(const std::shared_ptr<PageConnection>& c) {
  const auto paused = [&] {
    std::lock_guard lock(c->m);
    return c->attaching || c->in_flight >= hub->options.max_calls_in_flight;
  };
  std::size_t start = 0;
  while (!paused()) {
    auto nl = c->in.find('\n', std::max(start, c->scanned));
    if (nl == std::string::npos) break;
    if (nl - start > hub->options.max_line) {
      c->in.clear();
      return false;
    }
    handle_line(c, std::string_view(c->in).substr(start, nl - start));
    if (c->in.empty()) return true;  // refused: nothing more is read from it
    start = nl + 1;
  }
  c->in.erase(0, start);
  c->scanned = c->in.find('\n') == std::string::npos ? c->in.size() : 0;
  if (c->in.size() > hub->options.max_line && c->scanned == c->in.size()) return false;
  // A last line without its line feed counts once the client has finished sending.
  if (c->eof && !c->in.empty() && c->scanned == c->in.size() && !paused()) {
    std::string last = std::move(c->in);
    c->in.clear();
    c->scanned = 0;
    handle_line(c, last);
  }
  return true;
}

bool PageSocket::Impl::read_client(PageConnection& c) {
  char buf[kPageReadChunk];
  // A bounded amount per turn, so one busy client cannot starve the others.
  for (int turn = 0; turn < 16; ++turn) {
    ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) {
      c.eof = true;
      return true;
    }
    c.in.append(buf, static_cast<std::size_t>(n));
    if (c.in.size() > hub->options.max_line + kPageReadChunk) return true;
  }
  return true;
}

bool PageSocket::Impl::flush_client(PageConnection& c) {
  std::lock_guard lock(c.m);
  while (!c.out.empty()) {
    const std::string& front = c.out.front();
    ssize_t n = ::send(c.fd.get(), front.data() + c.out_offset, front.size() - c.out_offset, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    c.out_offset += static_cast<std::size_t>(n);
    if (c.out_offset < front.size()) continue;
    c.out_bytes -= front.size();
    c.out_offset = 0;
    c.out.pop_front();
  }
  return true;
}

void PageSocket::Impl::close_client(const std::shared_ptr<PageConnection>& c, std::string_view why) {
  std::optional<std::string> label;
  bool renderer = false, dropped = false;
  {
    std::lock_guard hub_lock(hub->m);
    std::erase(hub->clients, c);
    std::lock_guard lock(c->m);
    c->closed = true;
    c->out.clear();
    c->out_bytes = 0;
    label = c->label;
    renderer = c->renderer;
    dropped = c->dropped;
  }
  c->fd.reset();
  if (!why.empty()) base::log::warn(kPageLog, "page socket: closed a client of window `{}`: {}", label.value_or(""), why);
  // A renderer's connection ends only with the renderer (the socket going away is no failure).
  if (renderer && label && !stopping.load())
    app.report_page_failure(*label, dropped ? PageFailure{2, std::nullopt, std::nullopt}
                                            : PageFailure{1, std::nullopt, std::nullopt});
}

void PageSocket::Impl::accept_client() {
  auto conn = listener->accept(std::chrono::milliseconds(0));
  if (!conn) {
    if (conn.error() != "timed out") base::log::warn(kPageLog, "page socket: refused a client: {}", conn.error());
    return;
  }
  auto c = std::make_shared<PageConnection>(std::move(*conn));
  std::lock_guard lock(hub->m);
  hub->clients.push_back(std::move(c));
}

void PageSocket::Impl::serve() {
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<PageConnection>> polled;
  while (!stopping.load()) {
    std::vector<std::shared_ptr<PageConnection>> clients;
    {
      std::lock_guard lock(hub->m);
      clients = hub->clients;
    }
    // Each client's state: close what is finished, write what is queued, take lines read.
    fds.assign({{hub->wake_read.get(), POLLIN, 0}, {listener->fd(), POLLIN, 0}});
    polled.clear();
    for (auto& c : clients) {
      bool dropped = false;
      {
        std::lock_guard lock(c->m);
        dropped = c->dropped;
      }
      if (dropped) {
        close_client(c, "it stopped reading");
        continue;
      }
      if (!take_lines(c)) {
        close_client(c, fmt::format("a line longer than {} bytes", hub->options.max_line));
        continue;
      }
      if (!flush_client(*c)) {
        close_client(c, "");
        continue;
      }
      short events = 0;
      bool done = false;
      {
        std::lock_guard lock(c->m);
        const bool paused = c->attaching || c->in_flight >= hub->options.max_calls_in_flight;
        if (!c->eof && !paused) events |= POLLIN;
        if (!c->out.empty()) events |= POLLOUT;
        done = c->eof && c->in.empty() && !c->attaching && c->in_flight == 0 && c->out.empty() && !c->dropped;
      }
      if (done) {
        close_client(c, "");
        continue;
      }
      fds.push_back({c->fd.get(), events, 0});
      polled.push_back(c);
    }

    int rc = ::poll(fds.data(), fds.size(), -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      base::log::error(kPageLog, "page socket: poll failed: {}", std::strerror(errno));
      return;
    }
    if (fds[0].revents) {
      // Drained before the flag is cleared: a wake that finds the flag still set was queued
      // before the clearing, so the next turn's flush sees its lines.
      char buf[256];
      while (::read(hub->wake_read.get(), buf, sizeof buf) > 0) {
      }
      hub->wake_pending.store(false);
    }
    if (fds[1].revents & POLLIN) accept_client();
    for (std::size_t i = 0; i < polled.size(); ++i) {
      const short got = fds[i + 2].revents;
      auto& c = polled[i];
      if (got & POLLIN) {
        if (!read_client(*c)) {
          close_client(c, "");
          continue;
        }
      } else if (got & (POLLHUP | POLLERR)) {
        // Nothing more can be read or written.
        close_client(c, "");
      }
    }
  }
}

PageSocket::PageSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageSocket::~PageSocket() {
  impl_->stopping.store(true);
  impl_->hub->wake_pending.store(false);
  impl_->hub->wake();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->observers->remove(impl_->observer);
  impl_->app.unlisten(impl_->window_listener);
  std::vector<std::shared_ptr<PageConnection>> clients;
  {
    std::lock_guard lock(impl_->hub->m);
    clients = impl_->hub->clients;
  }
  for (auto& c : clients) impl_->close_client(c, "");
  impl_->listener.reset();  // removes the socket file
  ::unlink(impl_->capability_path.c_str());
}

const std::filesystem::path& PageSocket::path() const { return impl_->path; }

std::expected<std::unique_ptr<PageSocket>, std::string> PageSocket::start(App app, const std::filesystem::path& folder) {
  return start(std::move(app), folder, Options{});
}

std::expected<std::unique_ptr<PageSocket>, std::string> PageSocket::start(App app, const std::filesystem::path& folder,
                                                                          Options options) {
  if (auto r = page_private_folder(folder); !r) return std::unexpected(r.error());
  auto impl = std::make_unique<Impl>(std::move(app));
  impl->path = folder / std::string(kSocketName);
  // A live server keeps its socket and its capability.
  if (auto live = platform::pipe::connect(impl->path))
    return std::unexpected(fmt::format("cannot listen on {}: another program serves it", impl->path.string()));
  // The capability: only in memory and in a private file beside the socket, never in the
  // environment or a command line that a child process could be given. It is written before the
  // socket appears, so a client that finds the socket finds its capability.
  std::array<std::uint8_t, 32> random{};
  if (!base::random_bytes(random))
    return std::unexpected(std::string("cannot make the page capability: the system's random generator failed"));
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : random) {
    impl->capability.push_back(kHex[b >> 4]);
    impl->capability.push_back(kHex[b & 0x0f]);
  }
  impl->capability_path = folder / std::string(kCapabilityName);
  if (auto written = base::fs::write_private_file_atomically(impl->capability_path, impl->capability + "\n"); !written)
    return std::unexpected(fmt::format("cannot write the page capability {}: {}", impl->capability_path.string(),
                                       written.error()));
  auto listener = platform::pipe::Listener::listen(impl->path);
  if (!listener) return std::unexpected(fmt::format("cannot listen on {}: {}", impl->path.string(), listener.error()));
  impl->listener.emplace(std::move(*listener));

  impl->hub = std::make_shared<PageHub>();
  impl->hub->options = options;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return std::unexpected(fmt::format("cannot create the page socket's wake pipe: {}", std::strerror(errno)));
  impl->hub->wake_read.reset(pipe_fds[0]);
  impl->hub->wake_write.reset(pipe_fds[1]);

  std::weak_ptr<PageHub> weak = impl->hub;
  impl->observers = PageEventObservers::of(impl->app);
  impl->observer = impl->observers->add([weak](std::string_view label, const PageEvent& event) {
    if (auto hub = weak.lock()) hub->deliver(label, event);
  });
  impl->window_listener = impl->app.on_window_event([weak](App&, const WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::Reloaded) return;
    if (auto hub = weak.lock()) hub->reloaded(event.label);
  });
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->serve(); });
  base::log::info(kPageLog, "page socket listening on {}", impl->path.string());
  return std::unique_ptr<PageSocket>(new PageSocket(std::move(impl)));
}

}  // namespace shell
