#include "app_lib/companion_core/direct_session_attachments.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/fs/private_file.hpp"
#include "base/log.hpp"
#include "app_lib/companion_core/message_router_support.hpp"

namespace app_lib::companion_core::direct_session_attachments {

namespace asio = boost::asio;
namespace dst = direct_session_transport;

namespace {

constexpr std::size_t kMaxName = 100;

std::optional<std::string> text_of(const Value& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return std::nullopt;
  for (auto key : keys)
    if (auto it = object.find(key); it != object.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> decode_base64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') clean += c;
  if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  if (clean.ends_with("==")) size -= 2;
  else if (clean.ends_with("=")) size -= 1;
  out.resize(size);
  return out;
}

// The bytes an image carries with it: `base64`/`data`, or the payload of a base64 data URL.
std::optional<std::string> inline_bytes(const Value& image) {
  if (auto raw = text_of(image, {"base64", "data"})) return decode_base64(*raw);
  if (auto url = text_of(image, {"data_url", "dataUrl"})) {
    auto comma = url->find(',');
    if (!url->starts_with("data:") || comma == std::string::npos ||
        std::string_view(*url).substr(0, comma).find(";base64") == std::string_view::npos)
      return std::nullopt;
    return decode_base64(std::string_view(*url).substr(comma + 1));
  }
  return std::nullopt;
}

// Writes each file under {cwd}/.korvel-attachments; the paths written, or the failure text.
std::expected<std::vector<std::string>, std::string> write_files(
    const std::string& cwd, const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string failure(kNoLocalDocument);
  if (!message_router::is_plain_absolute_path(cwd)) return std::unexpected(failure);
  const int root = ::open(cwd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return std::unexpected(failure);
  auto folder = base::fs::open_folder_at(root, kFolder, 0700);
  ::close(root);
  if (!folder) return std::unexpected(failure);
  std::vector<std::string> written;
  for (const auto& [name, bytes] : files) {
    std::string chosen = name;
    for (int n = 2; ::faccessat(*folder, chosen.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0; ++n) {
      auto dot = name.rfind('.');
      chosen = dot == std::string::npos || dot == 0 ? fmt::format("{}-{}", name, n)
                                                   : fmt::format("{}-{}{}", name.substr(0, dot), n, name.substr(dot));
    }
    if (!base::fs::replace_file_at(*folder, chosen, bytes, 0600)) {
      ::close(*folder);
      return std::unexpected(failure);
    }
    written.push_back((std::filesystem::path(cwd) / kFolder / chosen).string());
  }
  ::close(*folder);
  return written;
}

}  // namespace

std::string safe_file_name(std::string_view given, std::string_view fallback) {
  auto slash = given.find_last_of("/\\");
  if (slash != std::string_view::npos) given = given.substr(slash + 1);
  std::string out;
  for (char c : given) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    out += ok ? c : '_';
  }
  while (!out.empty() && out.front() == '.') out.erase(out.begin());
  if (out.size() > kMaxName) out.resize(kMaxName);
  if (out.empty() || !base::fs::is_plain_name(out)) return std::string(fallback);
  return out;
}

asio::awaitable<std::expected<Value, std::string>> local_content(Value images, std::string message, const Value& data,
                                                                 const DirectSessionContext& ctx) {
  std::vector<std::pair<std::string, std::string>> files;
  std::size_t index = 0;
  for (const auto& image : images) {
    ++index;
    auto bytes = inline_bytes(image);
    if (!bytes) co_return std::unexpected(std::string(kNoLocalDocument));
    auto name = safe_file_name(text_of(image, {"original_filename"}).value_or(""), fmt::format("attachment-{}", index));
    files.emplace_back(std::move(name), std::move(*bytes));
  }
  // Files are written only into a folder that may host a session.
  const auto cwd = text_of(data, {"cwd"}).value_or("");
  auto checking = dst::check_checkout(cwd, ctx.time());
  auto refusal = co_await std::move(checking);
  if (refusal) co_return std::unexpected(std::move(*refusal));
  auto writing = base::async::run_blocking([&] { return write_files(cwd, files); });
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(written.error());
  Value blocks = Value::array();
  for (const auto& path : *written) blocks.push_back(Value{{"type", "text"}, {"text", "Attached file: " + path}});
  if (!message.empty()) blocks.push_back(Value{{"type", "text"}, {"text", message}});
  co_return blocks;
}

asio::awaitable<void> handle_start_or_send(DirectSessionContext ctx, std::string search_path, Value data,
                                           bool is_start, Handlers handlers, ContentBuilder builder) {
  if (!data.is_object()) data = Value::object();
  std::string message = text_of(data, {"message"}).value_or("");
  const auto images = data.find("images");
  if (images != data.end() && images->is_array() && !images->empty()) {
    Value marked = *images;
    for (auto& image : marked) {
      if (!image.is_object()) image = Value::object();
      image["as_local_file"] = true;
    }
    if (!builder) builder = local_content;
    auto building = builder(std::move(marked), message, data, ctx);
    auto built = co_await std::move(building);
    std::optional<std::string> failure;
    if (!built) failure = built.error();
    else if (!built->is_array()) failure = std::string(kNotPrepared);
    if (failure) {
      const std::string request_id = text_of(data, {"request_id"}).value_or("");
      Value payload = is_start ? Value{{"error", *failure}, {"reason_code", "attachment_error"}}
                               : Value{{"accepted", false}, {"reason", *failure}, {"reason_code", "attachment_error"}};
      auto sending = dst::send_result(ctx, is_start ? "direct_session.start.result" : "direct_session.send.result",
                                      request_id, std::move(payload));
      co_await std::move(sending);
      co_return;
    }
    std::string joined;
    bool first = true;
    for (const auto& block : *built) {
      if (!block.is_object()) continue;
      auto text = block.find("text");
      if (text == block.end() || !text->is_string()) continue;
      if (!first) joined += "\n\n";
      joined += text->get<std::string>();
      first = false;
    }
    message = std::move(joined);
  }
  data["message"] = message;
  auto& handler = is_start ? handlers.start : handlers.send;
  if (!handler) co_return;
  auto handling = handler(std::move(search_path), std::move(data), std::move(ctx));
  co_await std::move(handling);
}

}  // namespace app_lib::companion_core::direct_session_attachments
