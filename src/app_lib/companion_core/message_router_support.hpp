#pragma once
// Side work of the router's start path: announcing a start's git working folder for the GitHub
// frame, and running git without holding up the router.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/message_router/context.hpp"

namespace app_lib::companion_core::message_router {

// True for an absolute path of this host that is not a network, device or verbatim form: it
// begins with exactly one separator ("/..."), never with two ("//", "\\", "/\", "\/").
bool is_plain_absolute_path(std::string_view path);

// Runs git with `args` in `cwd` (standard input empty) under the context's time limit; the
// process group is killed when the limit passes. Its standard output when it exited with 0.
boost::asio::awaitable<std::optional<std::string>> run_git(const RouterContext& ctx, std::string cwd,
                                                           std::vector<std::string> args);

}  // namespace app_lib::companion_core::message_router

namespace app_lib::companion_core::message_router_support {

// When `cwd` is a plain absolute path inside a git working tree: records {cwd, scope} as the
// GitHub frame workspace and sends github_frame.ensure. Otherwise nothing.
boost::asio::awaitable<void> ensure_github_frame(std::string cwd, message_router::StartScope scope,
                                                 const message_router::RouterContext& ctx);

// Adds "project_id" or "space_id" of the scope to `data`.
void insert_scope_id(message_router::Value& data, const message_router::StartScope& scope);

}  // namespace app_lib::companion_core::message_router_support
