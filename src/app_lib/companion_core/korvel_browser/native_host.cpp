#include "app_lib/companion_core/korvel_browser/native_host.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cerrno>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace app_lib::companion_core::korvel_browser::native_host {

using host_channel::IoError;
using host_channel::IoErrorKind;

namespace {

// Reads until `size` bytes are in or the input ends; gives the count read, or the errno.
std::expected<std::size_t, int> read_full(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

host_channel::FrameRead read_message(int fd, std::size_t limit, std::uint32_t* oversize) {
  if (oversize) *oversize = 0;
  std::array<std::uint8_t, 4> prefix{};
  auto got = read_full(fd, prefix.data(), prefix.size());
  if (!got) return std::unexpected(IoError{IoErrorKind::Other, std::system_category().message(got.error())});
  if (*got == 0) return std::optional<nlohmann::json>{};
  // The browser closes the host's input between frames; input that ends part way through a prefix
  // lost a frame, as one that ends inside the body did.
  if (*got < prefix.size()) return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"});

  const std::uint32_t length = host_channel::frame_length(prefix);
  if (auto ok = host_channel::check_frame_length(length, limit); !ok) {
    if (oversize) *oversize = length;
    return std::unexpected(ok.error());
  }

  std::vector<std::uint8_t> body(length);
  auto body_got = read_full(fd, body.data(), body.size());
  if (!body_got)
    return std::unexpected(IoError{IoErrorKind::Other, std::system_category().message(body_got.error())});
  if (*body_got < body.size())
    return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"});

  auto value = host_channel::parse_frame_body(body);
  if (!value) return std::unexpected(value.error());
  return std::optional<nlohmann::json>(std::move(*value));
}

std::expected<std::optional<std::uint64_t>, IoError> read_through(int fd, std::uint32_t length) {
  constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::uint8_t> block(kBlock);
  TopLevelId finder;
  std::size_t left = length;
  while (left > 0) {
    const std::size_t want = std::min(left, kBlock);
    auto got = read_full(fd, block.data(), want);
    if (!got) return std::unexpected(IoError{IoErrorKind::Other, std::system_category().message(got.error())});
    if (*got < want) return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"});
    finder.feed(std::string_view(reinterpret_cast<const char*>(block.data()), want));
    left -= want;
  }
  return finder.id();
}

namespace {

// Longest key or number worth keeping: "id", escaped or not, and any 64-bit whole number.
constexpr std::size_t kLongestToken = 32;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A whole number of zero or more in JSON's form that fits 64 bits ("-0" is 0).
std::optional<std::uint64_t> whole_number(std::string_view text) {
  if (text == "-0") return 0;
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Whether the raw text of a key (between its quotes) spells "id".
bool spells_id(std::string_view raw) {
  if (raw.find('\\') == std::string_view::npos) return raw == "id";
  auto key = nlohmann::json::parse("\"" + std::string(raw) + "\"", nullptr, false);
  return key.is_string() && key.get_ref<const std::string&>() == "id";
}

}  // namespace

void TopLevelId::feed(std::string_view piece) {
  if (not_object_) return;
  for (char c : piece) {
    take(c);
    if (not_object_) return;
  }
}

void TopLevelId::end_token() {
  if (in_key_) {
    key_is_id_ = token_.size() <= kLongestToken && spells_id(token_);
    in_key_ = false;
  } else if (in_id_value_) {
    // The last "id" decides, as when the whole object is read.
    id_ = token_.size() <= kLongestToken ? whole_number(token_) : std::nullopt;
    in_id_value_ = false;
  }
  token_.clear();
}

void TopLevelId::take(char c) {
  if (in_string_) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
      if (in_key_) end_token();
      return;
    }
    if (in_key_ && token_.size() <= kLongestToken) token_.push_back(c);
    return;
  }
  if (!started_) {
    // A byte order mark may open the text, as the reader allows.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (is_space(c) && (bom_ == 0 || bom_ == kBom.size())) return;
    if (bom_ < kBom.size() && c == kBom[bom_]) {
      ++bom_;
      return;
    }
    started_ = true;
    if (c != '{') {
      not_object_ = true;
      return;
    }
  }
  if (in_id_value_ && depth_ == 1 && !is_space(c) && c != ',' && c != '}') {
    if (c == '"' || c == '{' || c == '[') {
      token_.assign(kLongestToken + 1, ' ');  // not a number: this id names no reply
    } else if (token_.size() <= kLongestToken) {
      token_.push_back(c);
    }
  }
  switch (c) {
    case '"':
      in_string_ = true;
      if (depth_ == 1 && expect_key_) {
        in_key_ = true;
        expect_key_ = false;
        token_.clear();
      }
      break;
    case '{':
    case '[':
      if (++depth_ == 1) expect_key_ = true;
      break;
    case '}':
    case ']':
      if (depth_ == 1) end_token();
      if (depth_ > 0) --depth_;
      break;
    case ',':
      if (depth_ == 1) {
        end_token();
        expect_key_ = true;
      }
      break;
    case ':':
      if (depth_ == 1) {
        in_id_value_ = key_is_id_;
        key_is_id_ = false;
        token_.clear();
      }
      break;
    default: break;
  }
}

}  // namespace app_lib::companion_core::korvel_browser::native_host
