// Reading order: rows under each parent, unplaced siblings last, off-screen subtrees after all
// on-screen content, invalid and cyclic parent links.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app_lib/companion_core/desktop_semantics_reading_order.hpp"

namespace reading_order_test {

using namespace app_lib::companion_core;
using desktop_semantics_uia::SemanticBounds;
using desktop_semantics_uia::SemanticElement;

SemanticElement el(std::string id, std::optional<std::uint64_t> parent, std::optional<SemanticBounds> box = std::nullopt,
                   bool offscreen = false) {
  SemanticElement e;
  e.id = std::move(id);
  e.parent = parent;
  e.bounds = box;
  e.offscreen_subtree = offscreen;
  return e;
}

std::string ids(const std::vector<SemanticElement>& elements) {
  std::string out;
  for (const auto& e : elements) {
    out += e.id;
    out += e.parent ? "<" + std::to_string(*e.parent) : "";
    out += ' ';
  }
  return out;
}

std::string ordered(std::vector<SemanticElement> elements) {
  std::vector<std::uint64_t> order(elements.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  desktop_semantics_reading_order::order_elements(elements, order);
  return ids(elements);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ReadingOrder, RowsColumnsAndUnplacedSiblings) {
  struct Case {
    const char* what;
    std::vector<SemanticElement> in;
    const char* out;
  } cases[] = {
      {"same top: by x; same x: walk order",
       {el("r", {}), el("a", 0, SemanticBounds{50, 0, 10, 10}), el("b", 0, SemanticBounds{10, 0, 10, 10}),
        el("c", 0, SemanticBounds{10, 0, 5, 10})},
       "r b<0 c<0 a<0 "},
      {"top equal to the row's bottom opens a row",
       {el("r", {}), el("b", 0, SemanticBounds{0, 10, 10, 10}), el("a", 0, SemanticBounds{50, 0, 10, 10})},
       "r a<0 b<0 "},
      {"top inside the row joins it, ordered by x",
       {el("r", {}), el("a", 0, SemanticBounds{50, 0, 10, 10}), el("b", 0, SemanticBounds{0, 9.5, 10, 10})},
       "r b<0 a<0 "},
      {"a tall sibling does not swallow the next row",
       {el("r", {}), el("tall", 0, SemanticBounds{100, 0, 10, 500}), el("s1", 0, SemanticBounds{0, 0, 10, 20}),
        el("s2", 0, SemanticBounds{0, 40, 10, 20})},
       "r s1<0 tall<0 s2<0 "},
      {"negative height: bottom is the top, so a sibling just below opens a row",
       {el("r", {}), el("a", 0, SemanticBounds{50, 0, 10, -5}), el("b", 0, SemanticBounds{0, 0.5, 10, 10})},
       "r a<0 b<0 "},
      {"unplaced after placed, in walk order; an infinite width still places",
       {el("r", {}), el("nan", 0, SemanticBounds{kNaN, 0, 1, 1}), el("none", 0), el("w", 0, SemanticBounds{5, 5, kInf, 1}),
        el("h", 0, SemanticBounds{0, 0, 1, kInf})},
       "r w<0 nan<0 none<0 h<0 "},
      {"self and out-of-range parents are roots; roots keep their order",
       {el("x", 0), el("y", 9), el("z", {})}, "x y z "},
      {"a cycle without a root comes last, links renumbered",
       {el("r", {}), el("a", 2), el("b", 1)}, "r a<2 b<1 "},
  };
  for (auto& c : cases) EXPECT_EQ(ordered(c.in), c.out) << c.what;
}

TEST(ReadingOrder, OffscreenSubtreesComeAfterEverythingOnScreen) {
  std::vector<SemanticElement> in{el("root", {}),        el("hidden", 0, SemanticBounds{0, 0, 5, 5}, true),
                                  el("inside", 1),       el("shown", 0, SemanticBounds{0, 10, 5, 5}),
                                  el("second root", {}), el("later hidden", 4, std::nullopt, true)};
  EXPECT_EQ(ordered(in), "root shown<0 second root hidden<0 inside<3 later hidden<2 ");
}

TEST(ReadingOrder, ShortOrMismatchedListsStayAsTheyAre) {
  std::vector<SemanticElement> one{el("a", 5)};
  std::vector<std::uint64_t> order{0};
  desktop_semantics_reading_order::order_elements(one, order);
  EXPECT_EQ(one[0].parent, 5u);
  std::vector<SemanticElement> two{el("b", {}), el("a", {})};
  std::vector<std::uint64_t> short_order{0};
  desktop_semantics_reading_order::order_elements(two, short_order);
  EXPECT_EQ(ids(two), "b a ");
}

TEST(ReadingOrder, CompanionOrderMovesWithItsElement) {
  std::vector<SemanticElement> in{el("r", {}), el("low", 0, SemanticBounds{0, 50, 5, 5}), el("high", 0, SemanticBounds{0, 0, 5, 5})};
  std::vector<std::uint64_t> order{7, 8, 9};
  desktop_semantics_reading_order::order_elements(in, order);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{7, 9, 8}));
}

}  // namespace reading_order_test
