#pragma once
// The onboarding takeaways e-mail: checks that a draft is the onboarding message to the fixed
// recipient and opens it as a "mailto:" link in the user's own mail program (nothing is sent here).
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_lib/lib/argument_records.hpp"

namespace shell {
class App;
}

namespace app_lib::mail_draft {

// The fixed recipient and the first name its greeting uses.
inline constexpr std::string_view kRecipient = "takeaways@korvel.ai";
inline constexpr std::string_view kRecipientFirstName = "Sam";

inline constexpr std::string_view kSubjectInvalid = "onboarding Mail draft subject is invalid";
inline constexpr std::string_view kBodyInvalid = "onboarding Mail draft body is invalid";
inline constexpr std::string_view kPlacementInvalid = "onboarding Mail draft placement is invalid";
inline constexpr std::string_view kPlacementUnsupported = "Mail window placement is only supported on macOS";

std::expected<void, std::string> validate_request(const lib::MailComposeDraftRequest& request);
std::expected<void, std::string> check_placement(std::string_view name);
// UTF-8 bytes; letters, digits and "-._~" kept, every other byte as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);
std::string mailto_url(std::string_view to, std::string_view subject, std::string_view body);

// mail_compose_draft: {"status", "target_app", "recipient", "subject", "window_placement"}.
std::expected<nlohmann::ordered_json, std::string> mail_compose_draft(shell::App& app,
                                                                      const lib::MailComposeDraftRequest& request);

}  // namespace app_lib::mail_draft
