// Registered hot keys on the simulated desktop: which bindings are registered and how, the
// start pass, an Apply with its rollback when another program holds a combination, the restore,
// and the status.
#include <gtest/gtest.h>

#include "app_lib/hotkeys_windows_registered.hpp"
#include "app_lib/lib/shortcut_payloads.hpp"
#include "app_lib/shortcut_registry/persistence.hpp"
#include "platform/hotkeys/fake_hotkeys.hpp"
#include "peers/log_capture.hpp"

namespace shortcuts_registration_test {

using namespace app_lib;
using namespace app_lib::hotkeys_windows_registered;
using platform::hotkeys::FakeHotKeys;
using shortcut_registry::Binding;
using shortcut_registry::ShortcutStore;

constexpr std::uint32_t kAltSpace = 0x4001;

ShortcutStore override_of(std::string id, std::vector<std::string> keys) {
  ShortcutStore s;
  s.overrides.emplace(std::move(id), Binding{std::move(keys), "chord", {}, {}, {}});
  return s;
}

// Runs one Apply through the request queue and answers its reply.
std::optional<std::string> apply(FakeHotKeys& keys, RegistrationRequest::Kind kind, ShortcutStore store = {}) {
  auto reply = std::make_shared<ReplySlot>();
  EXPECT_TRUE(send_request({kind, std::move(store), reply, std::make_shared<std::atomic<int>>(0)}));
  apply_request(keys);
  auto answer = reply->wait_until([] { return std::chrono::steady_clock::now(); }, std::chrono::steady_clock::now());
  EXPECT_TRUE(answer.has_value());
  return answer ? *answer : std::optional<std::string>("no reply");
}

class Registration : public ::testing::Test {
 protected:
  Registration() {
    shortcut_registry::store().replace({});
    shortcut_registry::load_error().set(std::nullopt);
    lib::shortcut_registration_status().set(std::nullopt);
  }
  FakeHotKeys keys_;
  peers::LogCapture log_;
};

TEST(RegistrationPlan, OnlyGlobalChordsWithAnOrdinaryKey) {
  const auto defaults = registration_plan({});
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_EQ(defaults.at(0).modifiers, kAltSpace);
  EXPECT_EQ(defaults.at(0).vk, 0x20u);
  EXPECT_EQ(defaults.at(0).action, 1);

  auto voice = registration_plan(override_of("shortcut.voice.toggle", {"Control", "Shift", "KeyV"}));
  ASSERT_TRUE(voice.contains(2));
  EXPECT_EQ(voice.at(2).modifiers, 0x4006u);
  EXPECT_EQ(voice.at(2).vk, 0x56u);
  EXPECT_EQ(voice.at(2).action, 2);
  // Scope "voice" is never registered.
  EXPECT_EQ(registration_plan(override_of("shortcut.voice.cancel", {"Control", "F5"})).size(), 1u);
  EXPECT_EQ(virtual_key("F12"), 0x7Bu);
  EXPECT_EQ(virtual_key("Digit0"), 0x30u);
  EXPECT_FALSE(virtual_key("Control"));
}

TEST_F(Registration, StartPassRegistersAndReportsWhatIsTaken) {
  shortcut_registry::store().replace(override_of("shortcut.voice.toggle", {"Control", "Shift", "KeyV"}));
  keys_.take(0x0006, 0x56);
  register_all(keys_);
  EXPECT_TRUE(input_thread_running());
  EXPECT_EQ(keys_.registered().size(), 1u);
  EXPECT_EQ(lookup_action(0), 1);
  EXPECT_FALSE(lookup_action(2));
  const std::string message = std::string("Ctrl + Shift + V is unavailable or already used by another app (") +
                              std::string(FakeHotKeys::kTakenText) + ")";
  EXPECT_EQ(lib::shortcut_registration_status().get(), message);
  EXPECT_TRUE(log_.has(base::log::Level::Error, "app_lib::hotkeys_windows_registered", "hotkeys: " + message));
  EXPECT_EQ(failed().size(), 1u);
}

TEST_F(Registration, DisablingAnEarlierShortcutMovesTheIds) {
  register_all(keys_);
  ShortcutStore s = override_of("shortcut.voice.toggle", {"Control", "Shift", "KeyV"});
  ASSERT_FALSE(apply(keys_, RegistrationRequest::Kind::Apply, s));
  EXPECT_EQ(keys_.registered(), (std::map<std::int32_t, std::pair<std::uint32_t, std::uint32_t>>{
                                    {0, {0x0001, 0x20}}, {2, {0x0006, 0x56}}}));
  s.disabled.insert("shortcut.toggle_workspace");
  ASSERT_FALSE(apply(keys_, RegistrationRequest::Kind::Apply, s));
  EXPECT_EQ(keys_.registered(), (std::map<std::int32_t, std::pair<std::uint32_t, std::uint32_t>>{{1, {0x0006, 0x56}}}));
  EXPECT_EQ(lookup_action(1), 2);
}

TEST_F(Registration, ANewRefusalRollsTheApplyBack) {
  register_all(keys_);
  ShortcutStore s = override_of("shortcut.voice.toggle", {"Control", "Shift", "KeyV"});
  s.overrides["shortcut.toggle_workspace"] = Binding{{"Alt", "KeyW"}, "chord", {}, {}, {}};
  keys_.take(0x0006, 0x56);
  const auto reply = apply(keys_, RegistrationRequest::Kind::Apply, s);
  EXPECT_EQ(reply, "Ctrl + Shift + V is unavailable or already used by another app (" +
                       std::string(FakeHotKeys::kTakenText) + ")");
  // Alt + Space is back in force under its id; the status did not change; the reply is not logged.
  EXPECT_EQ(keys_.registered(), (std::map<std::int32_t, std::pair<std::uint32_t, std::uint32_t>>{{0, {0x0001, 0x20}}}));
  EXPECT_EQ(registered().at(0).vk, 0x20u);
  EXPECT_FALSE(lib::shortcut_registration_status().get());
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(Registration, AFailingCombinationStaysFailingWithoutStoppingAChange) {
  keys_.take(0x0001, 0x20);
  register_all(keys_);
  const auto status = lib::shortcut_registration_status().get();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->starts_with("Alt + Space is unavailable"));
  ShortcutStore s = override_of("shortcut.voice.toggle", {"Control", "Shift", "KeyV"});
  EXPECT_FALSE(apply(keys_, RegistrationRequest::Kind::Apply, s));
  EXPECT_EQ(lib::shortcut_registration_status().get(), status);
  EXPECT_EQ(keys_.registered().size(), 1u);
}

TEST_F(Registration, RestoreGoesBackToTheRegistrationsBeforeTheLastPass) {
  register_all(keys_);
  const auto calls = keys_.calls().size();
  ASSERT_FALSE(apply(keys_, RegistrationRequest::Kind::Apply, override_of("shortcut.toggle_workspace", {"Alt", "KeyW"})));
  EXPECT_EQ(keys_.registered().at(0).second, 0x57u);
  EXPECT_FALSE(apply(keys_, RegistrationRequest::Kind::Restore));
  EXPECT_EQ(keys_.registered().at(0).second, 0x20u);
  EXPECT_EQ(keys_.calls().size(), calls + 2);
  // The previous registrations are used once: without them a Restore touches nothing.
  EXPECT_FALSE(apply(keys_, RegistrationRequest::Kind::Restore));
  EXPECT_EQ(keys_.calls().size(), calls + 2);
}

TEST_F(Registration, AbandonedRequestsAreDroppedAndUnknownIdsIgnored) {
  register_all(keys_);
  auto reply = std::make_shared<ReplySlot>();
  auto claim = std::make_shared<std::atomic<int>>(static_cast<int>(RequestClaim::Abandoned));
  ASSERT_TRUE(send_request({RegistrationRequest::Kind::Apply, override_of("shortcut.toggle_workspace", {"Alt", "KeyW"}),
                            reply, claim}));
  apply_request(keys_);
  EXPECT_EQ(keys_.registered().at(0).second, 0x20u);
  EXPECT_FALSE(reply->wait_until([] { return std::chrono::steady_clock::now(); }, std::chrono::steady_clock::now()));
  EXPECT_FALSE(lookup_action(7));
  unregister_all(keys_);
  EXPECT_TRUE(keys_.registered().empty());
  EXPECT_EQ(registered().size(), 1u);  // the table keeps its entries
}

}  // namespace shortcuts_registration_test
