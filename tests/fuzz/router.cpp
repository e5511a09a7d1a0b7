// Service frames through the link's intake and the message router: each input line is one text
// message from the service, parsed as the link parses it and handed to a running router, whose
// arms act on recording doubles of the agent runner, the outbound side and the neighbouring
// subsystems (so no agent is started and no file is touched). Every frame is taken; the router
// ends only on token.revoked, and nothing escapes it.
#include <memory>
#include <string>

#include "app_lib/companion_core/directory_gate.hpp"
#include "app_lib/companion_core/message_router/message_router.hpp"
#include "app_lib/companion_core/message_router_support.hpp"
#include "app_lib/companion_core/message_router/fakes.hpp"
#include "base/async/test_loop.hpp"
#include "base/json/text.hpp"
#include "fuzz_support.hpp"

namespace {

namespace mr = app_lib::companion_core::message_router;
namespace dg = app_lib::companion_core::directory_gate;
using Value = nlohmann::json;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discard_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::async::TestLoop loop;
  auto runner = std::make_shared<router_fakes::FakeRunner>();
  auto outbound = std::make_shared<router_fakes::RecordingOutbound>();
  auto neighbours = std::make_shared<router_fakes::FakeNeighbours>();
  auto ctx = std::make_shared<mr::RouterContext>();
  ctx->child_path = "/nowhere";
  ctx->opencode_path = "/nowhere/opencode";
  ctx->outbound = outbound;
  ctx->runner = runner;
  ctx->neighbours = neighbours;
  ctx->gate = std::make_shared<dg::DirectoryGate>(
      runner, [n = neighbours](const std::string& id, std::string_view mark) { n->trace_checkpoint(id, mark); });
  ctx->clock = &loop.clock();
  auto inbound = std::make_shared<mr::InboundChannel>(loop.executor(), 256);
  auto router = loop.spawn(mr::run_message_router(ctx, inbound));

  bool revoked = false;
  for (std::string_view line : fuzz::split(fuzz::text(data, size), "\n")) {
    auto frame = base::json::parse(line);
    if (!frame) continue;
    const bool revoking = frame->is_object() && frame->value("type", Value()) == "token.revoked";
    const bool taken = inbound->try_send(boost::system::error_code{}, std::move(*frame));
    fuzz::check(taken == !revoked, "the router's intake refused a frame before token.revoked, or took one after");
    loop.drain();
    revoked = revoked || revoking;
    fuzz::check(router.done() == revoked, "the router ended without token.revoked");
    // Work the frames started (stops, waits on the manual clock) runs its course.
    loop.advance(std::chrono::minutes(10));
  }
  inbound->close();
  loop.drain();
  loop.advance(std::chrono::hours(1));
  fuzz::check(router.done(), "the router did not end with its channel");
  router.get();  // rethrows what escaped the router
  return 0;
}
