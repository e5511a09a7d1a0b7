// The prepared-speech outcome: stored texts, the finishing step and a broadcast to every waiter.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app_lib/agent_voice_prepared/preparation.hpp"

namespace preparation_test {

namespace vp = app_lib::agent_voice_prepared;

std::string text_of(const vp::Outcome& o) {
  if (std::holds_alternative<vp::Ready>(o)) return "ready";
  if (auto* f = std::get_if<vp::Failed>(&o)) return f->text;
  return "pending";
}

TEST(VoicePreparation, OutcomesAndFinishing) {
  struct Case {
    vp::SynthesisOutcome given;
    std::string stored;
  };
  const std::vector<Case> cases = {{vp::SynthesisFinished{}, "ready"},
                                   {vp::SynthesisCancelled{}, std::string(vp::kCancelled)},
                                   {vp::SynthesisFailed{"helper crashed"}, "helper crashed"}};
  for (const auto& c : cases) {
    vp::VoicePreparationState state;
    state.outcome = vp::Failed{"earlier"};
    vp::complete_preparation(state, c.given);
    vp::finish_preparation(state);  // finds the outcome set and leaves it
    EXPECT_EQ(text_of(vp::wait_for_preparation(state)), c.stored);
  }
  vp::VoicePreparationState never;
  vp::finish_preparation(never);
  EXPECT_EQ(text_of(vp::wait_for_preparation(never)), vp::kStopped);
}

TEST(VoicePreparation, OneCallWakesEveryWaiter) {
  vp::VoicePreparationState state;
  std::vector<std::future<std::string>> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.push_back(std::async(std::launch::async, [&] { return text_of(vp::wait_for_preparation(state)); }));
  vp::complete_preparation(state, vp::SynthesisCancelled{});
  for (auto& w : waiters) EXPECT_EQ(w.get(), vp::kCancelled);
}

}  // namespace preparation_test
