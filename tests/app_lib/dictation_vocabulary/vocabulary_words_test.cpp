#include "app_lib/dictation_vocabulary/vocabulary.hpp"

#include <gtest/gtest.h>

#include "app_lib/lib/record_cases.hpp"
#include "base/json/record.hpp"

namespace {

namespace dv = app_lib::dictation_vocabulary;
using records_test::expect_reads;
using Words = std::vector<dv::VocabularyWord>;

TEST(VocabularyWords, ObjectsArraysAndTheirRefusals) {
  const Words korvel{{"Korvel", false, {}}};
  const Words heard{{"Korvel", false, {{"carvel", true, {{"hey", "open"}}}}}};
  expect_reads<Words>({
      {"[]", Words{}},
      {R"([{"text":"Korvel","real_word":false}])", korvel},
      {R"([["Korvel",false]])", korvel},
      {R"([{"text":"Korvel","real_word":false,"heard_as":[{"text":"carvel","real_word":true,"contexts":[["hey","open"]]}]}])",
       heard},
      {R"([["Korvel",false,[["carvel",true,[["hey","open"]]]]]])", heard},
      {R"({"text":"Korvel"})", {}, "invalid type: map, expected a sequence"},
      {R"([{"text":"Korvel","real_word":false,"heard_as":null}])", {}, "invalid type: null, expected a sequence"},
      {R"([["Korvel"]])", {}, "invalid length 1, expected struct VocabularyWord with 3 elements"},
      {R"([["Korvel",false,[],1]])", {}, "invalid length 4, expected fewer elements in array"},
      {R"([{"real_word":false}])", {}, "missing field `text`"},
      {R"([{"text":"Korvel"}])", {}, "missing field `real_word`"},
      {R"([5])", {}, "invalid type: integer `5`, expected struct VocabularyWord"},
      {R"([["K",false,[{"text":"c","real_word":true,"contexts":[["a","b","c"]]}]]])", {},
       "invalid length 3, expected fewer elements in array"},
      {R"([["K",false,[{"text":"c","real_word":true,"contexts":[["a"]]}]]])", {},
       "invalid length 1, expected a tuple of size 2"},
      {R"([["K",false,[5]]])", {}, "invalid type: integer `5`, expected struct HeardAs"},
  });
}

}  // namespace
