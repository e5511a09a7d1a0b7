// Secret fields: the word test over the names of a field (camel case, separators, the card-code
// and PIN exceptions, ASCII word boundaries), text-entry roles, and what a snapshot element shows
// of a field built from its read state.
#include <gtest/gtest.h>

#include "app_lib/companion_core/desktop_secret_fields.hpp"

namespace secret_fields_test {

using namespace app_lib::companion_core::desktop_secret_fields;
using app_lib::windows_ui_tree::UiTreeNode;

TEST(SecretWords, NamesThatHoldOrNot) {
  const std::pair<const char*, bool> cases[] = {
      {"txtPassword", true},      {"txtpassword", false},        {"oneTimeCode", true},     {"one-time-code", true},
      {"one_time_code", true},    {"OTPCode", false},            {"otp_code", true},        {"Card verification code", false},
      {"Verification code", true}, {"PIN", true},                {"Enter your PIN", true},  {"PIN code", false},
      {"pin-code", false},        {"pinCode", false},            {"pincode", false},        {"password2", false},
      {"password 2", true},       {"contraseña", false},         {"apiKey", true},          {"APIKey", false},
      {"Access--Token", true},    {"card verification code pin", true}, {"Name", false},   {"", false},
  };
  for (const auto& [text, secret] : cases) EXPECT_EQ(secret_words({text}), secret) << text;
  EXPECT_FALSE(secret_words({}));
  // The texts are joined with a space, so words do not run together across them.
  EXPECT_TRUE(secret_words({"api", "key"}));
  EXPECT_FALSE(secret_words({"pass", "word"}));
  // A non-ASCII letter is a word boundary, also once lower-cased.
  EXPECT_TRUE(secret_words({"ÉPASSWORD"}));
}

TEST(SecretWords, WholeWordMatchAndRoles) {
  EXPECT_EQ(is_whole_word_match("my pwd", 3, 3), std::make_pair(true, std::size_t{6}));
  EXPECT_FALSE(is_whole_word_match("my_pwd", 3, 3).first);
  EXPECT_TRUE(is_whole_word_match("é pwd", 3, 3).first);
  EXPECT_TRUE(is_text_entry_role("Edit"));
  EXPECT_TRUE(is_text_entry_role("AXSearchField"));
  EXPECT_FALSE(is_text_entry_role("edit"));
  EXPECT_FALSE(is_text_entry_role("Text"));
  EXPECT_EQ(secret_text_refusal({"Recovery code"}), "field_text_secret: this field holds a secret; its text stays in the app");
  EXPECT_EQ(secret_text_refusal({"Name"}), std::nullopt);
}

UiTreeNode node(std::string role, std::optional<std::string> name = std::nullopt) {
  UiTreeNode n;
  n.control_type = std::move(role);
  n.name = std::move(name);
  n.enabled = true;
  n.focused = false;
  n.bounds = app_lib::windows_ui_tree::NodeBounds{10, 20, 30, 40};
  return n;
}

TEST(SemanticElement, SecureFieldsShowNothingOfTheirText) {
  auto password = node("Edit", "Password");
  password.is_password = true;
  password.help_text = "your secret";
  auto e = build_semantic_element(password, "id", std::nullopt, false, std::string("Password"));
  EXPECT_FALSE(e.title);
  EXPECT_FALSE(e.description);
  EXPECT_FALSE(e.value);
  EXPECT_TRUE(e.is_secure);
  EXPECT_TRUE(e.value_redacted);
  EXPECT_EQ(e.label, "Password");

  auto secure_class = node("Edit", "Key");
  secure_class.class_name = "SecureTextBox";
  secure_class.value = "hunter2";
  e = build_semantic_element(secure_class, "id", std::nullopt, false, std::nullopt);
  EXPECT_TRUE(e.is_secure);
  EXPECT_FALSE(e.value);

  auto otp = node("Edit", "Code");
  otp.automation_id = "otpCode";
  otp.value = "123456";
  e = build_semantic_element(otp, "id", std::nullopt, false, std::nullopt);
  EXPECT_FALSE(e.is_secure);
  EXPECT_TRUE(e.value_redacted);
  EXPECT_FALSE(e.value);
  EXPECT_EQ(e.title, "Code");
}

TEST(SemanticElement, ValuesByRole) {
  struct Case {
    const char* role;
    const char* value;
    std::optional<std::string> shown;
  } cases[] = {
      {"Edit", "https://example.com", "https://example.com"},
      {"Document", "https://example.com/page", std::nullopt},
      {"Document", "about:blank", std::nullopt},
      {"Document", "A paragraph of text", "A paragraph of text"},
      {"Text", "shown nowhere", std::nullopt},
  };
  for (const auto& c : cases) {
    auto n = node(c.role, "field");
    n.value = c.value;
    auto e = build_semantic_element(n, "id", std::nullopt, false, std::nullopt);
    EXPECT_EQ(e.value, c.shown) << c.role << " " << c.value;
    EXPECT_FALSE(e.value_redacted);
  }
  auto long_value = node("Edit", "field");
  long_value.value = std::string(9000, 'a');
  EXPECT_EQ(build_semantic_element(long_value, "id", std::nullopt, false, std::nullopt).value->size(), 8192u + 3);
}

TEST(SemanticElement, TitleLabelBoundsAndActions) {
  auto named = node("CheckBox", "Remember me");
  named.actions = {"toggle", "reveal"};
  auto e = build_semantic_element(named, "uia:1:2", 3, false, std::string("borrowed"));
  EXPECT_EQ(e.id, "uia:1:2");
  EXPECT_EQ(e.parent, 3u);
  EXPECT_EQ(e.title, "Remember me");
  EXPECT_FALSE(e.label);
  EXPECT_EQ(e.supported_actions, (std::vector<std::string>{"toggle"}));
  ASSERT_TRUE(e.bounds);
  EXPECT_EQ(e.bounds->width, 30);
  EXPECT_FALSE(build_semantic_element(named, "id", std::nullopt, true, std::nullopt).bounds);
  named.offscreen = true;
  e = build_semantic_element(named, "id", std::nullopt, false, std::nullopt);
  EXPECT_FALSE(e.bounds);
  EXPECT_EQ(e.supported_actions, (std::vector<std::string>{"toggle", "reveal"}));
  auto disabled = node("Button", std::string(300, 'x'));
  disabled.enabled = false;
  e = build_semantic_element(disabled, "id", std::nullopt, false, std::nullopt);
  EXPECT_FALSE(e.enabled);
  EXPECT_EQ(e.title, std::string(240, 'x') + "…");
}

}  // namespace secret_fields_test
