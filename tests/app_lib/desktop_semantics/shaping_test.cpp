// Shaping: wrappers of the same box, entry-field marks, subtree starts, names and first words of
// omitted repeats, character clipping and compaction.
#include <gtest/gtest.h>

#include "app_lib/companion_core/desktop_semantics_shaping.hpp"

namespace shaping_test {

using namespace app_lib::companion_core::desktop_semantics_shaping;
using app_lib::companion_core::desktop_semantics_uia::SemanticElement;

UnwrapBox box(double x, double y, double w, double h, bool named, std::uint8_t bits = 0) {
  return UnwrapBox{true, x, y, w, h, named, true, false, false, bits};
}

std::vector<bool> unwrap(std::vector<UnwrapBox> boxes, Links parents, std::vector<bool> carriers = {}) {
  std::vector<bool> keep(boxes.size(), true);
  if (carriers.empty()) carriers.assign(boxes.size(), false);
  unwrap_same_boxes(boxes, keep, parents, carriers);
  return keep;
}

TEST(Shaping, UnwrapsWrappersOfTheSameBox) {
  const Links chain{std::nullopt, 0, 1};
  // root, an unnamed pane, and a named button in the pane's box: the pane goes.
  EXPECT_EQ(unwrap({box(0, 0, 500, 500, true), box(10, 10, 100, 30, false), box(11, 9, 100, 31, true, 1)}, chain),
            (std::vector<bool>{true, false, true}));
  // Three pixels off at one edge: both stay.
  EXPECT_EQ(unwrap({box(0, 0, 500, 500, true), box(10, 10, 100, 30, false), box(13, 10, 97, 30, true, 1)}, chain),
            (std::vector<bool>{true, true, true}));
  // A named wrapper around an unnamed image: the image goes.
  EXPECT_EQ(unwrap({box(0, 0, 500, 500, true), box(10, 10, 100, 30, true), box(10, 10, 100, 30, false)}, chain),
            (std::vector<bool>{true, true, false}));
  // A state carrier is never unwrapped away; neither is the root.
  EXPECT_EQ(unwrap({box(0, 0, 500, 500, true), box(10, 10, 100, 30, false), box(10, 10, 100, 30, true, 1)}, chain,
                   {false, true, false}),
            (std::vector<bool>{true, true, true}));
  EXPECT_EQ(unwrap({box(0, 0, 100, 30, false), box(0, 0, 100, 30, true, 1)}, {std::nullopt, 0}), (std::vector<bool>{true, true}));
}

TEST(Shaping, EntryFieldsAndSubtreeStarts) {
  const Links parents{std::nullopt, 0, 1, 0};
  auto marks = entry_field_ancestors(parents, {"Window", "Group", "Edit", "Button"}, {true, true, true, true},
                                     {false, false, true, true});
  EXPECT_EQ(marks, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(subtree_starts({false, true, true, false}, parents, 0, 4), (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(children_by_parent(parents, 4), (std::vector<std::vector<std::size_t>>{{1, 3}, {2}, {}, {}}));
}

TEST(Shaping, OmittedNamesAndFirstWords) {
  DisplayTexts texts;
  RepeatGroup buttons{"Button", 0, 5, 35, {}};
  for (std::size_t i = 0; i < 30; ++i) {
    texts.titles.push_back(i % 3 == 0 ? std::nullopt : std::optional<std::string>("Button " + std::to_string(i)));
    texts.labels.push_back(std::nullopt);
    buttons.omitted.push_back(i);
  }
  auto names = omitted_names(buttons, texts);
  EXPECT_EQ(names.size(), 13u);  // 20 looked at, those without a text left out
  EXPECT_EQ(names.front(), "Button 1");

  DisplayTexts rows;
  rows.titles = {std::string("Inbox"), std::string("3 unread messages today"), std::string("more words here")};
  rows.labels.assign(3, std::nullopt);
  RepeatGroup items{"ListItem", 9, 5, 6, {0}};
  std::vector<std::vector<std::size_t>> children{{1}, {2}, {}};
  EXPECT_EQ(omitted_first_words(items, children, rows), (std::vector<std::string>{"Inbox · 3 unread messages today"}));
  EXPECT_TRUE(omitted_names(items, rows).empty());
  EXPECT_TRUE(summarised_by_names(""));
  EXPECT_FALSE(summarised_by_names("AXRow"));
  EXPECT_EQ(clip_chars("abcdef", 4), "abcd…");
  EXPECT_EQ(clip_chars("abcdef", 6), "abcdef");
}

TEST(Shaping, CompactionRenumbersParents) {
  std::vector<SemanticElement> elements(3);
  elements[0].id = "root";
  elements[1].id = "a";
  elements[1].parent = 0;
  elements[2].id = "b";
  elements[2].parent = 0;
  auto via_a = elements;
  via_a[2].parent = 1;
  std::vector<int> companions{10, 11, 12};
  std::vector<std::uint64_t> order{0, 1, 2};
  compact_elements(elements, companions, order, {true, false, true});
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_EQ(elements[1].parent, 0u);
  EXPECT_EQ(companions, (std::vector<int>{10, 12}));
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1}));
  companions = {10, 11, 12};
  order = {0, 1, 2};
  compact_elements(via_a, companions, order, {true, false, true});
  EXPECT_FALSE(via_a[1].parent);
}

}  // namespace shaping_test
