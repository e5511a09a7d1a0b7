// The linked-files store in a temp folder on the manual clock: the file's form, corrupt files set
// aside, frame binding, replacement rules, the 5,000-link eviction and the pending handles.
#include "app_lib/linked_files/linked_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/async/clock.hpp"
#include "peers/temp_dir.hpp"

namespace linked_files_test {

namespace lf = app_lib::linked_files;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class LinkedFiles : public ::testing::Test {
 protected:
  lf::LinkedFiles make() {
    return lf::LinkedFiles({[this]() -> std::optional<fs::path> { return dir_ / "data"; }, &clock_});
  }
  fs::path file() { return dir_ / "data" / "linked-files.json"; }
  std::string error_of(const lf::Result& r) { return r ? "ok" : r.error(); }
  peers::TempDir dir_{"korvel-linked"};
  base::async::ManualClock clock_;
};

TEST_F(LinkedFiles, FileFormAndFirstStore) {
  auto store = make();
  EXPECT_EQ(store.lookup_path("acc", "l1", "f").error(), lf::kUnknownLink);
  EXPECT_TRUE(fs::is_directory(dir_ / "data"));
  EXPECT_FALSE(fs::exists(file()));
  ASSERT_TRUE(store.upsert_link("acc", "l2", std::nullopt, "/home/u/b.pdf", std::nullopt));
  ASSERT_TRUE(store.upsert_link("acc", "l1", std::string("f"), "/home/u/a.pdf", std::nullopt));
  EXPECT_EQ(read(file()), R"({"acc":{"l1":{"path":"/home/u/a.pdf","linked_at":1767225600000,"frame_id":"f"},)"
                          R"("l2":{"path":"/home/u/b.pdf","linked_at":1767225600000,"frame_id":null}}})");
  EXPECT_FALSE(fs::exists(dir_ / "data" / "linked-files.json.partial"));
  EXPECT_EQ(*store.lookup_path("acc", "l1", "f"), "/home/u/a.pdf");
  EXPECT_EQ(store.lookup_path("acc", "l2", "f").error(), lf::kUnknownLink);  // unbound
}

TEST_F(LinkedFiles, CorruptFilesAreSetAside) {
  for (const std::string text : {"[]", "{", R"({"a":{"l":{"path":"/x"}}})", R"({"a":{"l":{"path":"/x","path":"/y","linked_at":1}}})",
                                  R"({"a":{"l":{"path":"/x","linked_at":-1}}})", R"({"a":{"l":{"path":"/x","linked_at":1.5}}})",
                                  R"({} x)"}) {
    SCOPED_TRACE(text);
    fs::create_directories(dir_ / "data");
    std::ofstream(file()) << text;
    auto store = make();
    EXPECT_EQ(store.lookup_path("a", "l", "f").error(), lf::kUnknownLink);
    EXPECT_EQ(read(dir_ / "data" / "linked-files.json.corrupt"), text);
    ASSERT_TRUE(store.upsert_link("b", "n", std::nullopt, "/n", std::nullopt));
    EXPECT_EQ(lf::parse_links(read(file()))->size(), 1u);
    fs::remove(file());
  }
}

TEST_F(LinkedFiles, LenientReadingOfGoodFiles) {
  auto table = lf::parse_links(
      R"( {"a":{"l":{"frame_id":"f","extra":[1],"linked_at":5,"path":"/p"},"m":["/q",6,null]},"a":{"z":{"path":"/z","linked_at":7}}} )");
  ASSERT_TRUE(table) << table.error();
  ASSERT_EQ(table->size(), 1u);
  EXPECT_EQ((*table)["a"].size(), 1u);  // the later "a" wins
  EXPECT_EQ((*table)["a"]["z"], (lf::Link{"/z", 7, std::nullopt}));
  auto arrays = lf::parse_links(R"({"a":{"m":["/q",6,null],"n":{"path":"/n","linked_at":1,"other":{}}}})");
  ASSERT_TRUE(arrays) << arrays.error();
  EXPECT_EQ((*arrays)["a"]["m"].path, "/q");
}

TEST_F(LinkedFiles, BindingAndReplacement) {
  auto store = make();
  ASSERT_TRUE(store.upsert_link("acc", "l", std::nullopt, "/a", std::nullopt));
  EXPECT_EQ(error_of(store.upsert_link("acc", "l", std::string("A"), "/b", std::nullopt)), lf::kUnknownLink);
  ASSERT_TRUE(store.bind_frame("acc", "l", "A"));
  const std::string saved = read(file());
  fs::remove(file());
  EXPECT_TRUE(store.bind_frame("acc", "l", "A"));  // no save
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(error_of(store.bind_frame("acc", "l", "B")), lf::kUnknownLink);
  EXPECT_EQ(store.lookup_path("acc", "l", "B").error(), lf::kUnknownLink);
  EXPECT_EQ(error_of(store.bind_frame("acc", "nope", "A")), lf::kUnknownLink);
  EXPECT_EQ(error_of(store.upsert_link("acc", "l", std::nullopt, "/c", std::nullopt)), lf::kUnknownLink);
  EXPECT_EQ(error_of(store.upsert_link("acc", "l", std::string("B"), "/c", std::nullopt)), lf::kUnknownLink);
  clock_.advance(5s);
  ASSERT_TRUE(store.upsert_link("acc", "l", std::string("A"), "/d", std::nullopt));
  EXPECT_EQ(*store.lookup_path("acc", "l", "A"), "/d");
  EXPECT_NE(read(file()), saved);
}

TEST_F(LinkedFiles, AccountsKeepTheNewest5000) {
  // 5,000 links of one linked_at on disk: the ids decide which goes first.
  lf::LinksTable table;
  table["other"]["x"] = lf::Link{"/x", 1, std::string("f")};
  for (int i = 0; i < 5000; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "l%05d", i);
    table["acc"][id] = lf::Link{"/p", 1000, std::string("f")};
  }
  fs::create_directories(dir_ / "data");
  ASSERT_TRUE(lf::save_store(file(), table));
  auto store = make();
  ASSERT_TRUE(store.upsert_link("acc", "new", std::string("f"), "/n", std::nullopt));
  EXPECT_EQ(store.lookup_path("acc", "l00000", "f").error(), lf::kUnknownLink);  // first in id order
  EXPECT_TRUE(store.lookup_path("acc", "l00001", "f"));
  EXPECT_TRUE(store.lookup_path("acc", "new", "f"));
  EXPECT_TRUE(store.lookup_path("other", "x", "f"));  // another account keeps its older link
  EXPECT_EQ(lf::load_store(file())->at("acc").size(), 5000u);
}

TEST_F(LinkedFiles, PendingHandles) {
  peers::TempDir files{"korvel-linked-files"};
  std::ofstream(files / "a.pdf") << "%PDF";
  auto store = make();
  auto handle = [&] { return *app_lib::dropped_files::open_regular_file(files / "a.pdf"); };
  ASSERT_TRUE(store.upsert_link("acc", "l", std::string("f"), (files / "a.pdf").string(), handle()));
  clock_.advance(100s);
  EXPECT_TRUE(store.take_pending_handle("l"));
  EXPECT_FALSE(store.take_pending_handle("l"));  // once
  ASSERT_TRUE(store.upsert_link("acc", "l", std::string("f"), (files / "a.pdf").string(), handle()));
  clock_.advance(121s);
  EXPECT_FALSE(store.take_pending_handle("l"));
  ASSERT_TRUE(store.upsert_link("acc", "l", std::string("f"), (files / "a.pdf").string(), handle()));
  ASSERT_TRUE(store.upsert_link("acc", "l", std::string("f"), (files / "a.pdf").string(), std::nullopt));
  EXPECT_FALSE(store.take_pending_handle("l"));  // stored again without one
}

}  // namespace linked_files_test
