#pragma once
// Table helpers for record readers: each case is read as a command argument (a parsed value)
// and, where it matters, as a file text (document order, duplicate keys, positions).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.hpp"

namespace records_test {

inline base::json::Value parse(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(base::json::Value());
}

// A JSON text and what reading it as a value gives: the record, or the reader's message.
template <class T>
struct ReadCase {
  std::string text;
  std::optional<T> value;
  std::string error = {};
};

template <class T>
void expect_reads(const std::vector<ReadCase<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = base::json::read<T>(parse(c.text));
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_TRUE(*got == *c.value);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// Reading `text` as a file text fails with `message` followed by its position.
template <class T>
void expect_text_error(std::string_view text, std::string_view message) {
  SCOPED_TRACE(text);
  auto got = base::json::read_text<T>(text);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with(std::string(message) + " at line ")) << got.error();
}

}  // namespace records_test
