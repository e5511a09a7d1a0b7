#pragma once
// The router's inline arms (internal to the router).
#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/message_router/context.hpp"

namespace app_lib::companion_core::message_router::arms {

boost::asio::awaitable<void> config_changed(const RouterContext& ctx, const Value& data);
boost::asio::awaitable<void> settings_updated(const RouterContext& ctx, const Value& data);
boost::asio::awaitable<void> runtime_credentials(const RouterContext& ctx, const Value& data);
boost::asio::awaitable<void> runtime_credentials_revoked(const RouterContext& ctx, const Value& data);
void runtime_refresh(const RouterContext& ctx, const Value& data);

boost::asio::awaitable<void> awaiting_input_answered(const RouterContext& ctx, const Value& data);
boost::asio::awaitable<void> delegation_completed(const RouterContext& ctx, Value data);
boost::asio::awaitable<void> continued_created(const RouterContext& ctx, const Value& data);
void segment_stop(const RouterContext& ctx, const Value& data);

boost::asio::awaitable<void> presentation_delivery_failed(const RouterContext& ctx, const Value& data);

boost::asio::awaitable<void> github_frame_ready(const RouterContext& ctx, const Value& data);
boost::asio::awaitable<void> github_frame_view_branch(const RouterContext& ctx, const Value& data);

boost::asio::awaitable<void> task_refine_request(const RouterContext& ctx, const Value& data);

// The task refinement prompt around the raw input (cut to 2000 bytes at a character boundary).
std::string refine_prompt(std::string_view raw_input);

// Frame-field reading shared by the arms: a text member, or nullptr when missing or not text.
const std::string* text_member(const Value& v, std::string_view name);
// A boolean member; false when missing or not a boolean.
bool bool_member(const Value& v, std::string_view name);

}  // namespace app_lib::companion_core::message_router::arms
