#pragma once
// The event pump of one attached Codex thread: the only reader of its app server's socket. It
// completes the replies of the thread's requests, turns the thread's notifications into
// direct-session events, forwards approval requests (declined after ten minutes when nobody
// decides) and ends the session once a turn has completed with nothing else running or waiting.
// Its writer side is the runner's socket writer, fed by the thread's writer queue.
//
// Threading: one pump task and one writer task per thread, on the executor given; the pump holds
// CodexThreadRegistry's lock only for one change (and for a delta until its event is handed on).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/direct_session_transport.hpp"

namespace base::net {
class WebSocket;
}

namespace app_lib::companion_core::direct_session_pump {

using Value = nlohmann::json;
using direct_session_transport::DirectSessionContext;

inline constexpr std::string_view kTarget = "app_lib::companion_core::direct_session_pump";
inline constexpr std::chrono::seconds kApprovalLimit{600};
// The failure of a turn whose app server went away before the turn completed.
inline constexpr std::string_view kCodexGone = "Codex stopped before the turn finished.";

// Starts the thread's socket writer (fed by `writer.queue`) and its pump. When the writer ends
// (its queue closed or a write failed) the socket is torn down, which ends the pump.
void start_pump(const boost::asio::any_io_executor& ex, std::shared_ptr<base::net::WebSocket> socket,
                std::string thread_id, DirectSessionContext ctx, direct_session_transport::CodexWriter writer);

boost::asio::awaitable<void> pump_codex(std::shared_ptr<base::net::WebSocket> socket, std::string thread_id,
                                        DirectSessionContext ctx, direct_session_transport::CodexWriter writer);

// Handles one text message of the app server (as the pump does); exposed for tests and fuzzing.
boost::asio::awaitable<void> handle_message(const std::string& text, const std::string& thread_id,
                                            const DirectSessionContext& ctx,
                                            const direct_session_transport::CodexWriter& writer);

boost::asio::awaitable<void> expire_approval(std::string thread_id, std::string approval_id, base::async::Clock& clock);

// The text of a message delta: the first text among params.text, params.delta (or the text inside
// a non-text delta) and params.item.text; empty when none.
std::string delta_text(const Value& params);
// A non-empty text gives itself; null, missing or "" give nothing; other values their JSON text.
std::optional<std::string> field_text(const Value& params, std::string_view key);

}  // namespace app_lib::companion_core::direct_session_pump
