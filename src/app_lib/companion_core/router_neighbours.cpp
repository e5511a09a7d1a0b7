#include "app_lib/companion_core/router_neighbours.hpp"

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "app_lib/companion_core/cli_runner/one_shot.hpp"
#include "app_lib/companion_core/direct_session_attachments.hpp"
#include "app_lib/companion_core/direct_session_launch.hpp"
#include "app_lib/companion_core/direct_session_opencode.hpp"
#include "app_lib/companion_core/direct_session_turns.hpp"
#include "app_lib/companion_core/execution_trace.hpp"
#include "app_lib/companion_core/git_watcher.hpp"
#include "app_lib/companion_core/message_router/find_app_start.hpp"
#include "app_lib/companion_core/presentation_delivery/registry.hpp"
#include "app_lib/companion_core/runtime_refresh.hpp"
#include "app_lib/companion_core/workspace_state.hpp"

namespace app_lib::companion_core::router_neighbours {

namespace {

using message_router::Value;

boost::asio::awaitable<void> send_refined(ws_client::sender::WsSender sender, Value frame) {
  auto sending = ws_client::sender::send_frame(sender, std::move(frame));
  co_await std::move(sending);
}

void unavailable(std::string_view work) {
  base::log::warn(message_router::kTarget, "{} is not available in this build; request dropped", work);
}

class LinkNeighbours final : public message_router::Neighbours {
 public:
  LinkNeighbours(ws_client::sender::WsSender sender, boost::asio::any_io_executor executor,
                 std::shared_ptr<presentation_delivery::PresentationDeliveryRegistry> presentations, std::string api_url,
                 std::string token)
      : sender_(std::move(sender)),
        executor_(std::move(executor)),
        presentations_(std::move(presentations)),
        api_url_(api_url),
        token_(token),
        watcher_(std::make_shared<git_watcher::Watcher>(sender_, executor_, std::move(api_url), std::move(token))) {}

  void direct_session_start_or_send(std::string child_path, std::shared_ptr<cli_runner::MemoryContext> memory,
                                    Value data, bool start) override {
    direct_session_attachments::Handlers handlers;
    handlers.start = [](std::string search_path, Value d, direct_session_transport::DirectSessionContext ctx) {
      return direct_session_launch::handle_start(std::move(search_path), std::move(d), std::move(ctx));
    };
    handlers.send = [](std::string search_path, Value d, direct_session_transport::DirectSessionContext ctx) {
      return direct_session_turns::handle_send(std::move(search_path), std::move(d), std::move(ctx));
    };
    direct_session_transport::DirectSessionContext ctx{sender_, std::move(memory)};
    base::async::spawn(executor_,
                       direct_session_attachments::handle_start_or_send(std::move(ctx), std::move(child_path),
                                                                        std::move(data), start, std::move(handlers),
                                                                        direct_session_attachments::shared_content(api_url_, token_)),
                       direct_session_attachments::kTarget);
  }
  void direct_session_stop(std::string child_path, Value data) override {
    direct_session_transport::DirectSessionContext ctx{sender_, nullptr};
    base::async::spawn(executor_, direct_session_turns::handle_stop(std::move(child_path), std::move(data), std::move(ctx)),
                       direct_session_turns::kTarget);
  }
  void direct_session_approval_decision(std::string, Value data) override {
    base::async::spawn(executor_, direct_session_turns::handle_approval_decision(std::move(data)),
                       direct_session_turns::kTarget);
  }
  void direct_session_watch(std::string child_path, Value data) override {
    direct_session_transport::DirectSessionContext ctx{sender_, nullptr};
    base::async::spawn(executor_,
                       direct_session_turns::handle_watch(std::move(child_path), std::move(data), std::move(ctx)),
                       direct_session_turns::kTarget);
  }
  boost::asio::awaitable<void> stop_direct_sessions() override { return direct_session_opencode::stop_server(); }
  void workspace_inspect(Value data) override {
    base::async::spawn(executor_, workspace_inspect::handle_inspect_request(std::move(data), sender_),
                       workspace_inspect::kTarget);
  }
  void refresh_runtimes(std::string child_path, std::string opencode_path, bool force_metadata, bool auth_only,
                        std::optional<std::string> target_type) override {
    runtime_refresh::refresh_runtimes(sender_, std::move(child_path), std::move(opencode_path), force_metadata,
                                      auth_only, std::move(target_type));
  }
  void refine_task_one_shot(std::string program, std::string prompt, std::string child_path,
                            std::string request_id) override {
    cli_runner::one_shot::RefineJob job;
    job.program = std::move(program);
    job.prompt = std::move(prompt);
    job.search_path = std::move(child_path);
    job.request_id = std::move(request_id);
    job.send = [sender = sender_](Value frame) { return send_refined(sender, std::move(frame)); };
    base::async::spawn(executor_, cli_runner::one_shot::refine_task_one_shot(std::move(job)),
                       cli_runner::one_shot::kOneShotTarget);
  }
  void find_app_start(Value data) override {
    base::async::spawn(executor_, message_router::find_app_start(std::move(data), sender_), message_router::kTarget);
  }
  boost::asio::awaitable<void> stop_watchers() override { return watcher_->stop_watchers(); }
  std::shared_ptr<message_router::WatchTask> run_project_watch(message_router::WatchSettings settings, std::string root,
                                                               std::shared_ptr<message_router::ViewedBranch> viewed) override {
    return watcher_->run_project_watch(std::move(settings), std::move(root), std::move(viewed));
  }
  boost::asio::awaitable<void> presentation_delivery_failed(std::string presentation_id, std::string execution_id,
                                                            std::string reason) override {
    if (!presentations_) co_return unavailable("presentation.delivery_failed");
    auto recording = presentation_delivery::record_service_failure(*presentations_, std::move(presentation_id),
                                                                   std::move(execution_id), std::move(reason));
    co_await std::move(recording);
  }
  void trace_checkpoint(const std::string& execution_id, std::string_view mark) override {
    execution_trace::checkpoint(execution_id, mark);
  }

 private:
  ws_client::sender::WsSender sender_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<presentation_delivery::PresentationDeliveryRegistry> presentations_;
  std::string api_url_;
  std::string token_;
  std::shared_ptr<git_watcher::Watcher> watcher_;
};

}  // namespace

std::shared_ptr<message_router::Neighbours> make_link_neighbours(
    ws_client::sender::WsSender sender, boost::asio::any_io_executor executor,
    std::shared_ptr<presentation_delivery::PresentationDeliveryRegistry> presentations, std::string api_url,
    std::string token) {
  return std::make_shared<LinkNeighbours>(std::move(sender), std::move(executor), std::move(presentations),
                                          std::move(api_url), std::move(token));
}

}  // namespace app_lib::companion_core::router_neighbours
