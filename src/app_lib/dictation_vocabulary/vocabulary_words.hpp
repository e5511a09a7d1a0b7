#pragma once
// The user's vocabulary as the page sends it whole with "set_dictation_vocabulary": each word,
// whether it is a real word, and the forms in which the recogniser heard it, with the contexts
// learned for each form. Read only; an object by key or an array in field order.
#include <array>
#include <string>
#include <vector>

#include "base/json/read.hpp"

namespace app_lib::dictation_vocabulary {

struct HeardAs {
  std::string text;
  bool real_word = false;
  std::vector<std::array<std::string, 2>> contexts;  // empty when absent; each exactly two texts
  bool operator==(const HeardAs&) const = default;
};

struct VocabularyWord {
  std::string text;
  bool real_word = false;
  std::vector<HeardAs> heard_as;  // empty when absent; null is refused
  bool operator==(const VocabularyWord&) const = default;
};

void json_read(const base::json::Node& node, HeardAs& out);
void json_write(base::json::Ordered& out, const HeardAs& value);
void json_read(const base::json::Node& node, VocabularyWord& out);
void json_write(base::json::Ordered& out, const VocabularyWord& value);

}  // namespace app_lib::dictation_vocabulary
