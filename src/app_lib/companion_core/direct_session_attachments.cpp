#include "app_lib/companion_core/direct_session_attachments.hpp"

#include "app_lib/companion_core/image_content/builder.hpp"

namespace app_lib::companion_core::direct_session_attachments {

namespace asio = boost::asio;
namespace dst = direct_session_transport;

namespace {

std::optional<std::string> text_of(const Value& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return std::nullopt;
  for (auto key : keys)
    if (auto it = object.find(key); it != object.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

}  // namespace

ContentBuilder shared_content(std::string api_url, std::string account_token) {
  return [api_url = std::move(api_url), account_token = std::move(account_token)](
             Value images, std::string message, const Value&,
             const DirectSessionContext&) -> asio::awaitable<std::expected<Value, std::string>> {
    auto building = image_content::build_attachment_content(image_content::program_services(), api_url, account_token,
                                                            std::move(message), std::move(images));
    co_return co_await std::move(building);
  };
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
    if (!builder) builder = shared_content({}, {});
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
