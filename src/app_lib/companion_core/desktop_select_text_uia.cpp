#include "app_lib/companion_core/desktop_select_text_uia.hpp"

#include <fmt/format.h>

#include "app_lib/companion_core/desktop_semantic_focus_uia.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_select_text_uia {

std::expected<SelectTextParams, std::string> parse_select_text_params(const nlohmann::json& params) {
  return desktop_actions::parse_select_text_params(params);
}

std::expected<void, std::string> refuse_other_platform_options(const SelectTextParams& params) {
  if (params.edit_mode) {
    return std::unexpected(std::string(
        "select_text_refused: edit_mode requires a macOS owned browser background passage with select_text or both "
        "anchors, without field_format; nothing was written"));
  }
  if (params.field_format) {
    return std::unexpected(
        std::string("select_text_refused: field_format requires a native macOS background passage edit; nothing was written"));
  }
  if (params.background) {
    return std::unexpected(std::string(
        "select_text_refused: the edit after a selection needs the keyboard, so it is never made in the background"));
  }
  return {};
}

std::expected<SelectionTarget, std::string> selection_target(const SelectTextParams& params) {
  auto supplied = [](const std::optional<std::string>& t) { return t && !t->empty(); };
  if (supplied(params.select_text)) {
    if (!supplied(params.select_from) && !params.select_to) return desktop_select_text_range::TextPiece{*params.select_text};
  } else if (supplied(params.select_from)) {
    if (!params.select_to) return desktop_select_text_range::TextRange{*params.select_from, std::nullopt};
    if (!params.select_to->empty()) return desktop_select_text_range::TextRange{*params.select_from, *params.select_to};
  }
  return std::unexpected(std::string(
      "select_text_refused: give select_text alone, or select_from with an optional select_to, none of them empty"));
}

std::string select_text_error(std::string_view failure) {
  if (failure.starts_with("select_text_") || failure.starts_with("mutation_uncertain:")) return std::string(failure);
  return fmt::format("select_text_refused: {}; nothing was written", failure);
}

std::string replacement_text(std::string_view selection, std::string_view text) {
  std::string_view ending = selection.ends_with("\r\n") ? "\r\n" : selection.ends_with("\n") ? "\n" : "";
  if (!text.empty() && text.ends_with('\n')) return std::string(text);
  return std::string(text) + std::string(ending);
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> select_text(
    const desktop_field_text::TextActionContext& context, nlohmann::json params,
    desktop_semantic_actions_uia::SemanticOwner owner, desktop_semantic_actions_uia::CancelFlag cancel) {
  auto request = parse_select_text_params(params);
  if (!request) co_return std::unexpected(request.error());
  if (auto refused = refuse_other_platform_options(*request); !refused) co_return std::unexpected(refused.error());
  auto selection = selection_target(*request);
  if (!selection) co_return std::unexpected(selection.error());
  const auto target = request->semantic_target;

  std::expected<desktop_semantic_focus_uia::FocusOutcome, std::string> focus = std::unexpected(std::string());
  try {
    auto work = [&] { return desktop_semantic_focus_uia::focus_element(context.semantic, target, owner, cancel); };
    focus = co_await context.runtime.run_blocking(std::move(work));
  } catch (const std::exception& e) {
    focus = std::unexpected(std::string("semantic focus worker failed: ") + e.what());
  }
  if (!focus) co_return std::unexpected(select_text_error(focus.error()));
  if (std::holds_alternative<desktop_semantic_focus_uia::NotFocused>(*focus)) {
    co_return std::unexpected(select_text_error("that field would not take the keyboard"));
  }

  std::optional<std::expected<std::string, std::string>> selected;
  try {
    auto work = [&] {
      return desktop_semantic_actions_uia::select_text_checked(context.semantic, target, *selection, owner, cancel);
    };
    selected = co_await context.runtime.run_blocking(std::move(work));
  } catch (...) {
  }
  if (!selected) co_return std::unexpected(select_text_error("the selection worker failed"));
  if (!*selected) co_return std::unexpected(select_text_error((*selected).error()));
  const auto& read_back = **selected;
  co_return nlohmann::json{{"status", "ok"},
                           {"selected", true},
                           {"selection_length", base::text::utf8_to_utf16(read_back).size()},
                           {"text", replacement_text(read_back, request->text)}};
}

}  // namespace app_lib::companion_core::desktop_select_text_uia
