// The linked-file commands on a temp folder, the manual clock and a counting wait: ids checked
// before anything is touched, grants taken once with their retries, folders linked without a
// size, shares refused, PDFs read through the grant's file first, and relinking.
#include "app_lib/linked_files/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app_lib/desktop_paths/open_reveal.hpp"
#include "base/async/clock.hpp"
#include "peers/temp_dir.hpp"

namespace linked_files_commands_test {

namespace lfc = app_lib::linked_files_commands;
namespace lf = app_lib::linked_files;
namespace df = app_lib::dropped_files;
namespace fs = std::filesystem;

std::string base_lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

constexpr const char* kAccount = "acct-1";
constexpr const char* kFrame = "0b5a4a8e-3c1f-4d2e-9f00-1a2b3c4d5e6f";
constexpr const char* kOtherFrame = "1b5a4a8e-3c1f-4d2e-9f00-1a2b3c4d5e6f";

class LinkedFileCommands : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  lfc::Context context() {
    return lfc::Context{&grants_, &links_, [this](std::chrono::milliseconds d) { waited_ += d; },
                        [this](const fs::path& p) {
                          return app_lib::desktop_paths::require_local_file(p, {{dir_ / "share", "nfs"}});
                        }};
  }
  nlohmann::ordered_json link(const std::vector<std::string>& paths) {
    auto out = lfc::link_granted_files(context(), "main", kAccount, paths);
    EXPECT_TRUE(out) << out.error();
    return out.value_or(nlohmann::ordered_json());
  }
  // Links one handed-over file and binds it to kFrame; its link id.
  std::string linked_and_bound(const fs::path& p) {
    grants_.register_grants("main", {p});
    auto out = link({p.string()});
    const std::string id = out[0]["linked"]["linkId"];
    EXPECT_TRUE(lfc::bind_linked_file(links_, kAccount, id, kFrame));
    return id;
  }
  std::string pdf_error(const std::string& id) {
    auto r = lfc::read_pdf(links_, kAccount, id, kFrame);
    return r ? std::string("ok") : r.error();
  }

  peers::TempDir dir_{"korvel-link-commands"};
  base::async::ManualClock clock_;
  df::DroppedFiles grants_{&clock_};
  lf::LinkedFiles links_{{[this]() -> std::optional<fs::path> { return dir_ / "data"; }, &clock_}};
  std::chrono::milliseconds waited_{0};
};

TEST_F(LinkedFileCommands, IdsAreCheckedFirst) {
  const std::string link = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (std::string account : {std::string(65, 'a'), std::string("a_b"), std::string("caf\xc3\xa9"), std::string()})
    EXPECT_EQ(lfc::check_account_id(account).error(), "unknown-link") << account;
  EXPECT_TRUE(lfc::check_account_id(std::string(64, 'Z')));
  EXPECT_EQ(lfc::check_ids(kAccount, "not-a-uuid", kFrame).error(), "unknown-link");
  EXPECT_EQ(lfc::check_ids(kAccount, link, "x").error(), "unknown-link");
  for (std::string form : {std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"), std::string("{") + link + "}",
                           std::string("urn:uuid:") + link, std::string("67e5504410b1426f9247bb680e5fe0c8")})
    EXPECT_TRUE(lfc::check_ids(kAccount, form, kFrame)) << form;

  // A bad account id fails the whole call and leaves the grant in place.
  const auto a = file("a.txt", "x");
  grants_.register_grants("main", {a});
  EXPECT_EQ(lfc::link_granted_files(context(), "main", "bad id", {a.string()}).error(), "unknown-link");
  EXPECT_EQ(grants_.size(), 1u);
}

TEST_F(LinkedFileCommands, LinksHandedOverFilesOnePathAtATime) {
  const auto a = file("docs/a.txt", "hello");
  const auto share = file("share/remote.txt", "far");
  fs::create_directory(dir_ / "folder");
  grants_.register_grants("main", {a, share, dir_ / "folder"});

  auto out = link({a.string(), (dir_ / "never-dropped.txt").string(), share.string(), (dir_ / "folder").string()});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]["path"], a.string());
  EXPECT_TRUE(out[0]["error"].is_null());
  EXPECT_EQ(out[0]["linked"]["name"], "a.txt");
  EXPECT_EQ(out[0]["linked"]["sizeBytes"], 5);
  const std::string id = out[0]["linked"]["linkId"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id, base_lower(id));

  EXPECT_TRUE(out[1]["linked"].is_null());
  EXPECT_EQ(out[1]["error"], df::kDropAgain);
  EXPECT_EQ(waited_, std::chrono::milliseconds(50));  // five retries, 10 ms apart

  EXPECT_EQ(out[2]["error"], "Only files on this computer can be linked");
  EXPECT_EQ(out[3]["linked"]["name"], "folder");
  EXPECT_TRUE(out[3]["linked"]["sizeBytes"].is_null());
  EXPECT_EQ(grants_.size(), 0u);  // every grant taken, refused ones too

  // Unbound until bound; then found under that frame only.
  EXPECT_EQ(lfc::resolve_linked_path(links_, kAccount, id, kFrame).error(), "unknown-link");
  ASSERT_TRUE(lfc::bind_linked_file(links_, kAccount, id, kFrame));
  EXPECT_EQ(*lfc::resolve_linked_path(links_, kAccount, id, kFrame), a.string());
  EXPECT_EQ(lfc::resolve_linked_path(links_, kAccount, id, kOtherFrame).error(), "unknown-link");
}

TEST_F(LinkedFileCommands, AtMostThirtyTwoPaths) {
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) paths.push_back((dir_ / ("f" + std::to_string(i))).string());
  EXPECT_EQ(link(paths).size(), 32u);
}

TEST_F(LinkedFileCommands, PdfReads) {
  const std::string pdf_text = std::string(1000, ' ') + "%PDF-1.7 body";
  const auto pdf = file("paper.PDF", pdf_text);
  const std::string id = linked_and_bound(pdf);

  // The first read goes through the file opened at the hand-over, even after it moved.
  fs::rename(pdf, dir_ / "moved.pdf");
  auto first = lfc::read_pdf(links_, kAccount, id, kFrame);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(std::string(first->begin(), first->end()), pdf_text);
  EXPECT_EQ(pdf_error(id), "missing");  // later reads open the path again
  fs::rename(dir_ / "moved.pdf", pdf);
  EXPECT_EQ(pdf_error(id), "ok");

  EXPECT_EQ(pdf_error(linked_and_bound(file("notes.txt", "%PDF-"))), "not-pdf");
  EXPECT_EQ(pdf_error(linked_and_bound(file("late.pdf", std::string(1020, ' ') + "%PDF-"))), "not-pdf");
  EXPECT_EQ(pdf_error(linked_and_bound(file("big.pdf", "%PDF-" + std::string(lfc::kMaxPdfBytes - 4, 'x')))),
            "too-large");
  EXPECT_EQ(pdf_error(linked_and_bound(file("limit.pdf", "%PDF-" + std::string(lfc::kMaxPdfBytes - 5, 'x')))), "ok");

  // A link replaced by a symbolic link is not followed.
  const auto target = file("target.pdf", "%PDF-");
  const std::string linked_id = linked_and_bound(file("swap.pdf", "%PDF-"));
  (void)lfc::read_pdf(links_, kAccount, linked_id, kFrame);  // uses up the grant's file
  fs::remove(dir_ / "swap.pdf");
  fs::create_symlink(target, dir_ / "swap.pdf");
  EXPECT_EQ(pdf_error(linked_id), "missing");

  EXPECT_EQ(pdf_error("67e55044-10b1-426f-9247-bb680e5fe0c8"), "unknown-link");
}

TEST_F(LinkedFileCommands, RelinkKeepsAKnownIdAndMakesANewOneOtherwise) {
  const std::string id = linked_and_bound(file("old.txt", "1"));
  const auto next = file("new.txt", "22");
  grants_.register_grants("main", {next});
  auto kept = lfc::relink_local_file(context(), "main", kAccount, id, kFrame, next.string());
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->link_id, id);
  EXPECT_EQ(*lfc::resolve_linked_path(links_, kAccount, id, kFrame), next.string());

  const std::string unknown = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  grants_.register_grants("main", {next});
  auto fresh = lfc::relink_local_file(context(), "main", kAccount, unknown, kFrame, next.string());
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_NE(fresh->link_id, unknown);
  EXPECT_EQ(app_lib::lib::linked_file_answer(*fresh),
            R"({"linkId":")" + fresh->link_id + R"(","path":")" + next.string() + R"(","name":"new.txt","sizeBytes":2})");
  EXPECT_EQ(*lfc::resolve_linked_path(links_, kAccount, fresh->link_id, kFrame), next.string());
}

TEST(LinkedFileRecords, WritersAndCodes) {
  namespace lib = app_lib::lib;
  EXPECT_EQ(lib::write_granted_link_result({"/p", std::nullopt, "missing"}).dump(),
            R"({"path":"/p","linked":null,"error":"missing"})");
  EXPECT_EQ(lib::write_granted_link_result({"/p", lib::LinkedFile{"id", "/p", "p", std::nullopt}, std::nullopt}).dump(),
            R"({"path":"/p","linked":{"linkId":"id","path":"/p","name":"p","sizeBytes":null},"error":null})");
  EXPECT_EQ(lib::linked_file_error_code(ENOENT), "missing");
  EXPECT_EQ(lib::linked_file_error_code(EINVAL), "missing");
  EXPECT_EQ(lib::linked_file_error_code(EACCES), "denied");
  EXPECT_EQ(lib::linked_file_error_code(EIO), "failed");
  EXPECT_EQ(*lib::relink_link_id(std::string("/p"), "kept"), "kept");
  EXPECT_EQ(lib::relink_link_id(std::unexpected(std::string("failed")), "kept").error(), "failed");
  EXPECT_EQ(lfc::last_component("/a/b/"), "b");
  EXPECT_EQ(lfc::last_component("/a/.."), std::nullopt);
  EXPECT_EQ(lfc::last_component("/"), std::nullopt);
}

}  // namespace linked_files_commands_test
