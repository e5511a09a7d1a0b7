#include "app_lib/mail_draft/mail_draft.hpp"

#include "base/text/ascii.hpp"

#include <array>

#include <fmt/format.h>

#include "shell/app.hpp"

namespace app_lib::mail_draft {
namespace {


std::string_view trimmed(std::string_view text) { return base::text::trim_ascii_blank(text); }

using base::text::ascii_iequal;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

constexpr std::array<std::string_view, 13> kPlacements = {
    "center",          "top_half",          "maximize",           "left_half",
    "right_half",      "bottom_half",       "left_side_panel",    "right_side_panel",
    "preserve_position", "top_left_quadrant", "top_right_quadrant", "bottom_left_quadrant",
    "bottom_right_quadrant"};

}  // namespace

std::expected<void, std::string> check_placement(std::string_view name) {
  for (auto p : kPlacements)
    if (p == name) return {};
  return fail(kPlacementInvalid);
}

std::expected<void, std::string> validate_request(const lib::MailComposeDraftRequest& request) {
  if (!ascii_iequal(trimmed(request.to), kRecipient))
    return std::unexpected(fmt::format("onboarding Mail draft can only target {}", kRecipient));
  const std::string_view subject = trimmed(request.subject);
  if (subject.size() < 14 || subject.size() > 120 || !subject.starts_with("Takeaway from ")) return fail(kSubjectInvalid);
  const std::string_view body = trimmed(request.body);
  const std::string greeting = fmt::format("Hi {},", kRecipientFirstName);
  if (body.size() < 8 || body.size() > 5000 || !body.starts_with(greeting) ||
      body.find("\nSource: https://") == std::string_view::npos)
    return fail(kBodyInvalid);
  if (request.placement)
    if (auto placed = check_placement(*request.placement); !placed) return placed;
  return {};
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string mailto_url(std::string_view to, std::string_view subject, std::string_view body) {
  return fmt::format("mailto:{}?subject={}&body={}", to, percent_encode(subject), percent_encode(body));
}

std::expected<nlohmann::ordered_json, std::string> mail_compose_draft(shell::App& app,
                                                                      const lib::MailComposeDraftRequest& request) {
  if (auto valid = validate_request(request); !valid) return std::unexpected(valid.error());
  const std::string link = mailto_url(trimmed(request.to), request.subject, request.body);
  if (request.screen_id || request.placement) return fail(kPlacementUnsupported);
  if (auto opened = app.open_url(link); !opened) return std::unexpected("failed to open Mail draft: " + opened.error());
  return nlohmann::ordered_json{{"status", "draft_opened"},
                                {"target_app", "Mail"},
                                {"recipient", request.to},
                                {"subject", request.subject},
                                {"window_placement", nullptr}};
}

}  // namespace app_lib::mail_draft
