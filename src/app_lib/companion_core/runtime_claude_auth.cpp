#include "app_lib/companion_core/runtime_claude_auth.hpp"

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/json/text.hpp"
#include "base/async/clock.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::runtime_claude_auth {

std::optional<ClaudeAccessToken> parse_claude_credentials(std::string_view bytes, const base::async::Clock* clock) {
  auto doc = base::json::parse_outside_or_discarded(bytes);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto oauth = doc.find("claudeAiOauth");
  if (oauth == doc.end() || !oauth->is_object()) return std::nullopt;
  auto access = oauth->find("accessToken");
  if (access == oauth->end() || !access->is_string()) return std::nullopt;
  const auto& token = access->get_ref<const std::string&>();
  if (base::text::trim_white_space(token).empty()) return std::nullopt;

  auto now = clock != nullptr ? clock->system_now() : std::chrono::system_clock::now();
  auto since_epoch = now.time_since_epoch();
  if (since_epoch < decltype(since_epoch)::zero()) return std::nullopt;
  auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());

  bool expired = false;
  if (auto expires = oauth->find("expiresAt"); expires != oauth->end()) {
    if (expires->is_number_unsigned()) {
      expired = now_ms >= expires->get<std::uint64_t>();
    } else if (expires->is_number_integer() && expires->get<std::int64_t>() >= 0) {
      expired = now_ms >= static_cast<std::uint64_t>(expires->get<std::int64_t>());
    }
  }
  bool refreshable = false;
  if (auto refresh = oauth->find("refreshToken"); refresh != oauth->end() && refresh->is_string()) {
    refreshable = !refresh->get_ref<const std::string&>().empty();
  }
  return ClaudeAccessToken{token, expired && refreshable};
}

std::optional<ClaudeAccessToken> read_claude_credentials(const std::optional<std::string>& record,
                                                         const std::filesystem::path& path,
                                                         const base::async::Clock* clock) {
  if (record) return parse_claude_credentials(*record, clock);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(kMaxCredentialsBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  auto got = static_cast<std::size_t>(in.gcount());
  if (got > kMaxCredentialsBytes) return std::nullopt;
  bytes.resize(got);
  return parse_claude_credentials(bytes, clock);
}

}  // namespace app_lib::companion_core::runtime_claude_auth
