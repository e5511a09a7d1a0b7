// The image numbering of consecutive dictations into one field and the field checks of a
// delivery, on the simulated desktop: continued numbering only for the same untouched field with
// the caret at its end, the strict and loose checks, the mark and its refresh, the bounds of the
// tables and the numbering's wrap.
#include <gtest/gtest.h>

#include <future>

#include "app_lib/companion_core/desktop_dictation_sequence.hpp"
#include "platform/desktop/simulated.hpp"

namespace dictation_sequence_test {

namespace seq = app_lib::companion_core::desktop_dictation_sequence;
using platform::desktop::SimulatedElement;
using platform::desktop::WindowFacts;
using namespace std::chrono_literals;

template <class T>
T answer_of(std::future<T>& f) {
  if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the sequence worker did not answer in 10 s");
  return f.get();
}

struct Tracker {
  std::shared_ptr<platform::desktop::Simulated> desktop = std::make_shared<platform::desktop::Simulated>();
  std::shared_ptr<SimulatedElement> field = std::make_shared<SimulatedElement>();
  bool user_input = false;
  seq::SequenceWorker worker{desktop, {}, [this](std::chrono::steady_clock::duration) { return user_input; }};
  platform::desktop::WindowHandle editor = 0;
  Tracker() {
    editor = desktop->add_window(WindowFacts{.pid = 40, .visible = true, .title = "Editor", .frame = platform::desktop::Rect{0, 0, 100, 100}});
    desktop->set_foreground(editor);
    field->control_type = 50004;
    field->has_value = true;
    field->read_only = false;
    field->runtime_id = std::vector<std::int32_t>{7, 1};
    field->process_id = 40;
    set_text("Notes: ");
    desktop->set_focused(field);
  }
  // The field's text with the caret at its end (or at `caret`).
  void set_text(const std::string& text, std::optional<std::size_t> caret = std::nullopt) {
    field->value = text;
    const std::size_t at = caret.value_or(text.size());
    field->selection_spans = std::vector<platform::desktop::Element::TextSpan>{{at, at}};
  }
  std::uint32_t stop(const std::string& id) {
    auto reply = std::make_shared<std::promise<std::uint32_t>>();
    auto f = reply->get_future();
    EXPECT_TRUE(worker.send(seq::StopRegistration{id, std::pair{40u, static_cast<std::uint32_t>(editor)}, reply}));
    return answer_of(f);
  }
  bool check(const std::string& id, bool strict) {
    auto reply = std::make_shared<std::promise<bool>>();
    auto f = reply->get_future();
    EXPECT_TRUE(worker.send(seq::TrackedFieldCheck{id, strict, reply}));
    return answer_of(f);
  }
  bool mark(const std::string& id) {
    auto reply = std::make_shared<std::promise<bool>>();
    auto f = reply->get_future();
    EXPECT_TRUE(worker.send(seq::InputConfirm{id, reply}));
    return answer_of(f);
  }
  void finish(const std::string& id, const std::string& text, std::uint32_t images) {
    auto reply = std::make_shared<std::promise<std::uint32_t>>();
    auto f = reply->get_future();
    EXPECT_TRUE(worker.send(seq::SequenceFinish{id, text, text, images, reply}));
    answer_of(f);
  }
  // One dictation of `images` images and a text into the field.
  std::uint32_t dictate(const std::string& id, const std::string& text, std::uint32_t images) {
    const auto first = stop(id);
    set_text(field->value.value_or("") + text);
    finish(id, text, images);
    return first;
  }
};

struct Sequence : ::testing::Test, Tracker {};

TEST_F(Sequence, NumberingContinuesOnlyInTheSameUntouchedFieldWithTheCaretAtTheEnd) {
  EXPECT_EQ(dictate("a", "[1] [2] first", 2), 1u);
  EXPECT_EQ(dictate("b", " [3] second", 1), 3u);  // the caret stayed at the end, nothing changed
  EXPECT_EQ(stop("c"), 4u);
  EXPECT_EQ(stop("c"), 4u);  // asked again while it runs: the same answer

  struct Case {
    const char* name;
    std::function<void(Tracker&)> change;
  };
  const Case restarts[] = {
      {"the user edited the dictated text", [](Tracker& t) { t.set_text("Notes: edited"); }},
      {"the caret moved away from the end", [](Tracker& t) { t.set_text(t.field->value.value_or(""), 2); }},
      {"another field", [](Tracker& t) { t.field->runtime_id = std::vector<std::int32_t>{9, 9}; }},
  };
  for (const auto& c : restarts) {
    Tracker t;
    EXPECT_EQ(t.dictate("a", "[1] first", 1), 1u) << c.name;
    c.change(t);
    EXPECT_EQ(t.stop("b"), 1u) << c.name;
  }
  // Text typed after the dictation does not count.
  Tracker t;
  t.dictate("a", "[1] first", 1);
  t.set_text(t.field->value.value_or("") + " typed after");
  EXPECT_EQ(t.stop("b"), 2u);
}

TEST_F(Sequence, ChecksLooseStrictAndAgainstTheMark) {
  EXPECT_FALSE(check("nobody", false));
  stop("a");
  EXPECT_TRUE(check("a", false));
  EXPECT_TRUE(check("a", true));
  set_text("Notes: [1]");  // an image went in: the text still begins with the start text
  EXPECT_TRUE(check("a", true));
  set_text("Other");
  EXPECT_TRUE(check("a", false));  // the loose check wants only the same field
  EXPECT_FALSE(check("a", true));
  set_text("Notes: [1]");
  ASSERT_TRUE(mark("a"));
  // The user typed after the mark: the text no longer equals the mark's.
  user_input = true;
  set_text("Notes: [1] x");
  EXPECT_FALSE(check("a", true));
  // Without the user's input, the delivery's own change moves the mark on.
  user_input = false;
  EXPECT_TRUE(check("a", true));
  field->runtime_id = std::vector<std::int32_t>{9, 9};
  EXPECT_FALSE(check("a", false));
  EXPECT_FALSE(mark("a"));

  // A stop without a window tracks no field: every check passes.
  auto reply = std::make_shared<std::promise<std::uint32_t>>();
  auto f = reply->get_future();
  ASSERT_TRUE(worker.send(seq::StopRegistration{"none", std::nullopt, reply}));
  EXPECT_EQ(answer_of(f), 1u);
  EXPECT_TRUE(check("none", true));
  EXPECT_TRUE(mark("none"));
}

TEST_F(Sequence, TablesAreBoundedAndFinishForgetsTheEntry) {
  for (std::string id : {"s1", "s2", "s3", "s4", "s5"}) stop(id);
  EXPECT_FALSE(check("s1", false));  // the fifth pushed the oldest out
  EXPECT_TRUE(check("s2", false));
  const auto before = desktop->elapsed();
  finish("s2", "text", 0);  // no images: no tries, no waits
  EXPECT_EQ(desktop->elapsed(), before);
  EXPECT_FALSE(check("s2", false));
}

TEST_F(Sequence, TheNumberingWrapsToOneBeforeItsLimit) {
  // Reach a first number just below the limit by dictating that many images at once.
  EXPECT_EQ(dictate("a", "[1]", seq::kNumberingLimit - 2), 1u);
  EXPECT_EQ(dictate("b", " [n]", 1), seq::kNumberingLimit - 1);
  EXPECT_EQ(dictate("c", " [m]", 1), 1u);  // first + 1 reached the limit
}

TEST(SequenceDigest, IsSha256) {
  const auto d = seq::digest_of("abc");
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
}

}  // namespace dictation_sequence_test
