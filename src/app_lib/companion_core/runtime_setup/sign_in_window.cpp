#include "app_lib/companion_core/runtime_setup/sign_in_window.hpp"

#include <array>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "app_lib/companion_core/runtime_setup/background.hpp"
#include "base/async/clock.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"
#include "shell/app.hpp"

namespace app_lib::companion_core::runtime_setup::sign_in_window {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWindowLogTarget = "app_lib::companion_core::runtime_setup::sign_in_window";
constexpr std::array<std::string_view, 2> kClaudeHosts = {"claude.ai", "anthropic.com"};
constexpr std::size_t kMaxUrlFileBytes = 8192;

std::string label_of(std::string_view run_id) { return std::string(kWindowLabelPrefix) + std::string(run_id); }

void remove_all_quietly(const fs::path& path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The close listeners of open sign-in windows, by label, so that closing one for the run's end
// does not count as the user's close.
struct CloseListeners {
  std::mutex mutex;
  std::map<std::string, std::uint64_t> ids;
};
CloseListeners& close_listeners() {
  static auto* listeners = new CloseListeners();
  return *listeners;
}

std::optional<std::uint64_t> take_listener(const std::string& label) {
  auto& listeners = close_listeners();
  std::lock_guard lock(listeners.mutex);
  auto it = listeners.ids.find(label);
  if (it == listeners.ids.end()) return std::nullopt;
  const auto id = it->second;
  listeners.ids.erase(it);
  return id;
}

bool host_is_claude(std::string_view host) {
  for (std::string_view allowed : kClaudeHosts) {
    if (host == allowed) return true;
    if (host.size() > allowed.size() + 1 && host.ends_with(allowed) && host[host.size() - allowed.size() - 1] == '.')
      return true;
  }
  return false;
}

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(kMaxUrlFileBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

}  // namespace

SignInFolder& SignInFolder::operator=(SignInFolder&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

SignInFolder::~SignInFolder() { release(); }

void SignInFolder::release() { remove_all_quietly(std::exchange(path_, {})); }

std::expected<SignInFolder, std::string> prepare_sign_in_folder(const std::expected<fs::path, std::string>& data_dir,
                                                                fs::file_time_type now) {
  const std::string prefix = "Cannot prepare the sign-in window: ";
  if (!data_dir) return std::unexpected(prefix + data_dir.error());
  const fs::path root = *data_dir / kRootFolder;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec || !fs::is_directory(root)) return std::unexpected(prefix + (ec ? ec.message() : "not a folder"));
  fs::permissions(root, fs::perms::owner_all, ec);
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const auto written = it->last_write_time(entry_ec);
    if (entry_ec || written > now) continue;
    if (now - written > kFolderAgeLimit) remove_all_quietly(it->path());
  }
  auto uuid = base::text::random_uuid();
  if (!uuid) return std::unexpected(prefix + std::error_code(uuid.error(), std::generic_category()).message());
  const fs::path folder = root / uuid->canonical();
  if (!fs::create_directory(folder, ec) || ec)
    return std::unexpected(prefix + (ec ? ec.message() : std::string("the folder exists")));
  fs::permissions(folder, fs::perms::owner_all, ec);
  return SignInFolder(folder);
}

std::expected<void, std::string> capture_sign_in_url_env(const SignInFolder& folder, base::process::Command& command,
                                                         const std::optional<fs::path>& own_executable) {
  if (!own_executable || own_executable->empty())
    return std::unexpected(std::string("the path of this program could not be found"));
  command.set_env("BROWSER", own_executable->string());
  command.set_env("KORVEL_CLAUDE_SIGN_IN_URL_FILE", folder.url_file().string());
  return {};
}

std::optional<std::string> accept_sign_in_url(std::string_view text) {
  const std::string_view trimmed = base::text::trim_white_space(text);
  auto parsed = boost::urls::parse_absolute_uri(trimmed);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  if (!url.has_authority() || !host_is_claude(std::string(url.encoded_host()))) return std::nullopt;
  bool local_callback = false;
  for (const auto& param : url.params()) {
    if (param.key != "redirect_uri" || !param.has_value) continue;
    if (param.value.starts_with("http://localhost:") || param.value.starts_with("http://127.0.0.1:")) {
      local_callback = true;
      break;
    }
  }
  if (!local_callback) return std::nullopt;
  if (url.scheme() != "https") return std::nullopt;
  if (!std::string_view(url.path()).ends_with("/oauth/authorize")) return std::nullopt;
  url.normalize();
  return std::string(url.buffer());
}

std::string sign_in_window_title(const std::optional<std::string>& requested) {
  const std::string_view trimmed = requested ? base::text::trim_white_space(*requested) : std::string_view();
  std::string title;
  std::size_t kept = 0;
  std::size_t pos = 0;
  const std::string text = base::text::decode_utf8_lossy(trimmed);
  while (pos < text.size() && kept < 120) {
    const char32_t cp = base::text::next_code_point(text, pos);
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) continue;
    base::text::append_utf8(title, cp);
    ++kept;
  }
  return title.empty() ? std::string(kDefaultTitle) : title;
}

bool open_sign_in_window(shell::App& app, std::string_view run_id, const std::optional<std::string>& title,
                         const std::string& url) {
  std::string failure;
  if (!boost::urls::parse_absolute_uri(url)) {
    failure = "the sign-in address does not parse";
  } else {
    shell::WindowOptions options;
    options.label = label_of(run_id);
    options.url = shell::WebviewUrl::external(url);
    options.title = sign_in_window_title(title);
    options.size = {480, 720};
    auto created = app.create_window(std::move(options));
    if (created) {
      const std::string label = label_of(run_id);
      const std::string id(run_id);
      if (auto old = take_listener(label)) app.unlisten(*old);
      const auto listener = app.on_window_event([label, id](shell::App&, const shell::WindowEvent& event) {
        if (event.kind == shell::WindowEvent::Kind::Destroyed && event.label == label)
          lib::setup_run_registry().cancel_run(id);
      });
      {
        auto& listeners = close_listeners();
        std::lock_guard lock(listeners.mutex);
        listeners.ids[label] = listener;
      }
      (void)app.set_focus(label);
      return true;
    }
    failure = created.error();
  }
  base::log::warn(kWindowLogTarget, "runtime setup: run {} sign-in window failed: {}", run_id, failure);
  if (auto opened = app.open_url(url); !opened)
    base::log::warn(kWindowLogTarget, "runtime setup: run {} browser did not open: {}", run_id, opened.error());
  return false;
}

void close_sign_in_window(shell::App& app, std::string_view run_id) {
  const std::string label = label_of(run_id);
  if (auto listener = take_listener(label)) app.unlisten(*listener);
  if (app.window(label)) (void)app.close_window(label);
}

boost::asio::awaitable<void> watch_sign_in_url(shell::App app, std::string run_id, SignInFolder folder,
                                               std::optional<std::string> title,
                                               one_shot_cli::process::CancelSignal stop, base::async::Clock& clock) {
  const fs::path file = folder.url_file();
  std::optional<std::string> bytes;
  while (!stop.is_cancelled()) {
    bytes = read_small_file(file);
    if (bytes) break;
    auto pause = one_shot_cli::process::cancelled(stop);
    (void)co_await base::async::with_deadline(clock, clock.now() + kPollPause, std::move(pause));
  }
  if (!bytes) co_return;  // stopped: the folder goes with `folder`
  std::optional<std::string> accepted;
  if (base::text::is_valid_utf8(*bytes)) accepted = accept_sign_in_url(*bytes);
  folder.release();
  if (!accepted) {
    base::log::warn(background::kLogTarget, "runtime setup: run {} sign-in page was not Claude's; no window opened",
                    run_id);
    co_return;
  }
  if (open_sign_in_window(app, run_id, title, *accepted)) background::publish_sign_in_page(app, run_id, *accepted);
}

}  // namespace app_lib::companion_core::runtime_setup::sign_in_window
