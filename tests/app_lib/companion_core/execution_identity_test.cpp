#include "app_lib/companion_core/execution_identity.hpp"

#include <fstream>
#include <functional>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"

namespace {

namespace identity = app_lib::companion_core::execution_identity;
namespace stdfs = std::filesystem;
using identity::Value;

constexpr const char* kKey = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kFileName = ".korvel-execution-identity.json";

void write(const stdfs::path& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

std::string read(const stdfs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists_no_follow(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::symlink_status(path, ec).type() != stdfs::file_type::not_found;
}

// A prepared runtime folder chain under a private temp folder:
//   <temp>/root/claude_cli/<key>/
class ExecutionIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(temp_.path().c_str(), 0700);
    for (const auto& dir : {root(), adapter_dir(), runtime_dir()}) {
      stdfs::create_directory(dir);
      ::chmod(dir.c_str(), 0700);
    }
    env_ = {{identity::kIdentityFileVariable, identity_file().string()},
            {identity::kRootFingerprintVariable, *identity::root_fingerprint(root())},
            {identity::kExecutionIdVariable, "exec-bind"}};
    context_ = {{"runtime_storage_key", kKey}, {"adapter_type", "claude_cli"}};
  }

  stdfs::path root() const { return temp_ / "root"; }
  stdfs::path adapter_dir() const { return root() / "claude_cli"; }
  stdfs::path runtime_dir() const { return adapter_dir() / kKey; }
  stdfs::path identity_file() const { return runtime_dir() / kFileName; }

  std::expected<void, std::string> bind(const Value& start = {{"execution_id", "exec-1"}}) {
    return identity::bind_execution_identity(env_, context_, start);
  }
  Value record() const { return Value::parse(read(identity_file())); }

  peers::TempDir temp_{"korvel-identity"};
  identity::Env env_;
  Value context_;
};

TEST_F(ExecutionIdentity, BindWritesCompactSortedRecord) {
  const Value start = {{"execution_id", "exec-1"},
                       {"project_id", "proj"},
                       {"conversation_id", "6ba7b810-9dad-41d1-80b4-00c04fd430c8"},
                       {"runtime_session_id", "6BA7B810-9DAD-41D1-80B4-00C04FD430C8"},
                       {"cli_session_id", ""}};
  ASSERT_TRUE(bind(start).has_value());
  EXPECT_EQ(read(identity_file()),
            R"({"binding_execution_id":"exec-bind","cli_session_id":null,)"
            R"("conversation_id":"6ba7b810-9dad-41d1-80b4-00c04fd430c8","execution_id":"exec-1",)"
            R"("project_id":"proj","runtime_session_id":null,"schema_version":1})");
  struct stat st{};
  ASSERT_EQ(::stat(identity_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file stays behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(runtime_dir())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(ExecutionIdentity, RecordFieldRules) {
  struct Case {
    const char* name;
    Value start;
    Value execution_id;
    Value conversation_id;
  };
  const std::string long_id(513, 'x');
  const Case cases[] = {
      {"prewarm resume names the parent",
       {{"execution_id", "own"}, {"is_prewarm", true}, {"prewarm_resume", true}, {"native_parent_execution_id", "parent"}},
       "parent", nullptr},
      {"without resume the own id",
       {{"execution_id", "own"}, {"is_prewarm", true}, {"prewarm_resume", false}, {"native_parent_execution_id", "parent"}},
       "own", nullptr},
      {"empty parent keeps the own id",
       {{"execution_id", "own"}, {"is_prewarm", true}, {"prewarm_resume", true}, {"native_parent_execution_id", ""}},
       "own", nullptr},
      {"id over 512 bytes is null", {{"execution_id", long_id}}, nullptr, nullptr},
      {"id of another type is null", {{"execution_id", 5}}, nullptr, nullptr},
      {"braced conversation is null",
       {{"execution_id", "e"}, {"conversation_id", "{6ba7b810-9dad-41d1-80b4-00c04fd430c8}"}}, "e", nullptr},
      {"start data not an object", Value::array(), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(bind(c.start).has_value());
    EXPECT_EQ(record()["execution_id"], c.execution_id);
    EXPECT_EQ(record()["conversation_id"], c.conversation_id);
  }
}

TEST_F(ExecutionIdentity, RebindKeepsKeysOnlyForSameBinding) {
  write(identity_file(), R"({"binding_execution_id":"exec-bind","pid":1234,"boot_id":"b","other":1})");
  ASSERT_TRUE(bind({{"execution_id", "exec-2"}}).has_value());
  EXPECT_EQ(record()["pid"], 1234);
  EXPECT_EQ(record()["boot_id"], "b");
  EXPECT_FALSE(record().contains("other"));
  EXPECT_EQ(record()["execution_id"], "exec-2");

  write(identity_file(), R"({"binding_execution_id":"someone-else","pid":1234})");
  ASSERT_TRUE(bind().has_value());
  EXPECT_FALSE(record().contains("pid"));

  // A previous record that is too large, or readable by others, counts as absent.
  write(identity_file(), R"({"binding_execution_id":"exec-bind","pid":1,"pad":")" + std::string(5000, 'p') + "\"}");
  ASSERT_TRUE(bind().has_value());
  EXPECT_FALSE(record().contains("pid"));
  write(identity_file(), R"({"binding_execution_id":"exec-bind","pid":1})", 0644);
  ASSERT_TRUE(bind().has_value());
  EXPECT_FALSE(record().contains("pid"));
}

TEST_F(ExecutionIdentity, PathResolutionFailures) {
  struct Case {
    const char* name;
    std::function<void(identity::Env&, Value&)> change;
    const char* error;
  };
  const std::string key_upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const Case cases[] = {
      {"no file variable", [](auto& env, auto&) { env.erase(identity::kIdentityFileVariable); },
       "identity file path is missing"},
      {"relative path", [](auto& env, auto&) { env[identity::kIdentityFileVariable] = "root/x/.korvel-execution-identity.json"; },
       "identity file path is not canonical and absolute"},
      {"dot-dot component",
       [this](auto& env, auto&) {
         env[identity::kIdentityFileVariable] = (runtime_dir() / ".." / kKey / kFileName).string();
       },
       "identity file path is not canonical and absolute"},
      {"wrong name", [this](auto& env, auto&) { env[identity::kIdentityFileVariable] = (runtime_dir() / "id.json").string(); },
       "identity file name is invalid"},
      {"key not a uuid", [](auto&, auto& context) { context["runtime_storage_key"] = "nope"; },
       "runtime storage key is invalid"},
      {"context not an object", [](auto&, auto& context) { context = nullptr; }, "runtime storage key is invalid"},
      {"adapter with capital", [](auto&, auto& context) { context["adapter_type"] = "Claude"; }, "runtime adapter is invalid"},
      {"adapter with digit first", [](auto&, auto& context) { context["adapter_type"] = "1claude"; },
       "runtime adapter is invalid"},
      {"adapter of 65 bytes", [](auto&, auto& context) { context["adapter_type"] = std::string(65, 'a'); },
       "runtime adapter is invalid"},
      {"other adapter", [](auto&, auto& context) { context["adapter_type"] = "codex"; },
       "identity path does not match the exact runtime"},
      {"upper-case folder",
       [this, key_upper](auto& env, auto& context) {
         context["runtime_storage_key"] = key_upper;
         env[identity::kIdentityFileVariable] = (adapter_dir() / key_upper / kFileName).string();
       },
       "identity path does not match the exact runtime"},
      {"no fingerprint", [](auto& env, auto&) { env.erase(identity::kRootFingerprintVariable); },
       "identity runtime root fingerprint is missing"},
      {"no binding id", [](auto& env, auto&) { env.erase(identity::kExecutionIdVariable); },
       "identity binding execution is missing"},
      {"binding id of 513 bytes", [](auto& env, auto&) { env[identity::kExecutionIdVariable] = std::string(513, 'e'); },
       "identity binding execution is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = env_;
    auto context = context_;
    c.change(env, context);
    auto bound = identity::bind_execution_identity(env, context, {{"execution_id", "e"}});
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error(), c.error);
    EXPECT_FALSE(exists_no_follow(identity_file()));
  }
  // The upper-case key itself parses: the same key in the canonical folder binds.
  auto context = context_;
  context["runtime_storage_key"] = key_upper;
  EXPECT_TRUE(identity::bind_execution_identity(env_, context, {}).has_value());
}

TEST_F(ExecutionIdentity, LinksAreRefused) {
  // A link in the root's ancestry.
  const auto real = temp_ / "real";
  stdfs::create_directories(real / "root" / "claude_cli" / kKey);
  for (const auto& d : {real, real / "root", real / "root" / "claude_cli", real / "root" / "claude_cli" / kKey})
    ::chmod(d.c_str(), 0700);
  stdfs::create_directory_symlink(real, temp_ / "via");
  auto env = env_;
  env[identity::kIdentityFileVariable] = (temp_ / "via" / "root" / "claude_cli" / kKey / kFileName).string();
  auto bound = identity::bind_execution_identity(env, context_, {});
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error(), "identity directory ancestry contains a link or file");

  // The root itself as a link.
  env[identity::kIdentityFileVariable] = (temp_ / "rootlink" / "claude_cli" / kKey / kFileName).string();
  stdfs::create_directory_symlink(real / "root", temp_ / "rootlink");
  bound = identity::bind_execution_identity(env, context_, {});
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error(), "identity directory ancestry contains a link or file");

  // The runtime folder as a link to a private folder: the record is not written through it.
  stdfs::remove(runtime_dir());
  stdfs::create_directory_symlink(real / "root" / "claude_cli" / kKey, runtime_dir());
  bound = bind();
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error(), "identity directory is not a real directory");
  EXPECT_FALSE(exists_no_follow(real / "root" / "claude_cli" / kKey / kFileName));
  stdfs::remove(runtime_dir());
  stdfs::create_directory(runtime_dir());
  ::chmod(runtime_dir().c_str(), 0700);

  // The adapter folder as a link.
  stdfs::rename(adapter_dir(), temp_ / "moved");
  stdfs::create_directory_symlink(temp_ / "moved", adapter_dir());
  bound = bind();
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error(), "identity directory is not a real directory");
}

TEST_F(ExecutionIdentity, LoosePermissionsAreRefusedWithWarning) {
  for (const auto& dir : {runtime_dir(), adapter_dir(), root()}) {
    for (mode_t mode : {0770, 0701}) {
      SCOPED_TRACE(dir.string() + " " + std::to_string(mode));
      peers::LogCapture logs;
      ::chmod(dir.c_str(), mode);
      auto bound = bind();
      ::chmod(dir.c_str(), 0700);
      ASSERT_FALSE(bound.has_value());
      EXPECT_EQ(bound.error(), "identity directory ownership or permissions are unsafe");
      const std::string who = mode == 0770 ? fmt::format("group {}", ::getegid()) : "everyone";
      EXPECT_TRUE(logs.has(base::log::Level::Warn, identity::kLogTarget,
                           fmt::format("identity: {} is also reachable by {}", dir.string(), who)));
      EXPECT_FALSE(exists_no_follow(identity_file()));
    }
  }
}

TEST(ExecutionIdentityPrincipals, OwnerAndModeDecide) {
  struct Case {
    identity::Ownership ownership;
    std::optional<std::string> other;
  };
  const std::uint32_t self = 1000;
  const Case cases[] = {
      {{1000, 1000, S_IFDIR | 0700}, std::nullopt},
      {{0, 0, S_IFDIR | 0700}, std::nullopt},  // root is trusted
      {{1001, 1000, S_IFDIR | 0700}, "user 1001"},
      {{1000, 50, S_IFREG | 0640}, "group 50"},
      {{1000, 50, S_IFREG | 0604}, "everyone"},
      {{1000, 50, S_IFDIR | 0701}, "everyone"},
  };
  for (const auto& c : cases) EXPECT_EQ(identity::other_principal_of(c.ownership, self), c.other);
  EXPECT_EQ(*identity::process_user_name(), std::to_string(::geteuid()));
}

TEST_F(ExecutionIdentity, ForeignOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing an owner needs root; the rule is covered by OwnerAndModeDecide";
  ASSERT_EQ(::chown(runtime_dir().c_str(), 4242, static_cast<gid_t>(-1)), 0);
  peers::LogCapture logs;
  auto bound = bind();
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error(), "identity directory ownership or permissions are unsafe");
  EXPECT_TRUE(logs.has(base::log::Level::Warn, identity::kLogTarget,
                       fmt::format("identity: {} is also reachable by user 4242", runtime_dir().string())));
}

TEST_F(ExecutionIdentity, ReplacedRootIsDetected) {
  // The root deleted and made again after preparation; a fresh folder keeps its inode busy so
  // the new root cannot reuse it.
  const auto busy = temp_ / "busy";
  stdfs::rename(root(), busy);
  stdfs::create_directories(runtime_dir());
  for (const auto& dir : {root(), adapter_dir(), runtime_dir()}) ::chmod(dir.c_str(), 0700);
  auto bound = bind();
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error(), "identity runtime root changed after preparation");
}

TEST_F(ExecutionIdentity, UnbindRemovesOnlyOwnBinding) {
  ASSERT_TRUE(bind().has_value());
  auto other_env = env_;
  other_env[identity::kExecutionIdVariable] = "another-run";
  identity::unbind_execution_identity(other_env, context_);
  EXPECT_TRUE(exists_no_follow(identity_file()));

  identity::unbind_execution_identity(env_, context_);
  EXPECT_FALSE(exists_no_follow(identity_file()));
  // Nothing to unbind, or a broken environment: silently nothing.
  identity::unbind_execution_identity(env_, context_);
  identity::unbind_execution_identity({}, context_);
}

TEST_F(ExecutionIdentity, WriteReplacesAtomicallyAndCleansUp) {
  // A reader holding the old file keeps the whole old record; the name gets the whole new one.
  ASSERT_TRUE(bind({{"execution_id", "old"}}).has_value());
  std::ifstream old_reader(identity_file());
  ASSERT_TRUE(bind({{"execution_id", "new"}}).has_value());
  std::string old_text(std::istreambuf_iterator<char>(old_reader), {});
  EXPECT_EQ(Value::parse(old_text)["execution_id"], "old");
  EXPECT_EQ(record()["execution_id"], "new");

  // An identity name taken by a folder: the rename fails and the temporary file goes.
  stdfs::remove(identity_file());
  stdfs::create_directory(identity_file());
  stdfs::create_directory(identity_file() / "keep");
  auto written = identity::write_identity_record(runtime_dir(), identity_file(), Value{{"a", 1}});
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().starts_with("replace identity file: ")) << written.error();
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(runtime_dir())) ++entries;
  EXPECT_EQ(entries, 1);

  // A missing runtime folder fails creating the temporary file.
  written = identity::write_identity_record(temp_ / "missing", temp_ / "missing" / kFileName, Value{{"a", 1}});
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().starts_with("create identity temp file: ")) << written.error();
}

TEST_F(ExecutionIdentity, ConcurrentWritersNeverShowAPartialRecord) {
  ASSERT_TRUE(bind({{"execution_id", "first"}}).has_value());
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string text = read(identity_file());
      const Value parsed = Value::parse(text, nullptr, false);
      if (!parsed.is_object() || !parsed.contains("execution_id")) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        const Value start = {{"execution_id", fmt::format("writer-{}-{}", w, i)}, {"project_id", std::string(300, 'p')}};
        if (!identity::bind_execution_identity(env_, context_, start)) ++failures;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_TRUE(record()["execution_id"].get<std::string>().starts_with("writer-"));
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(runtime_dir())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(ExecutionIdentity, ReadRecordRefusesLinksAndDamage) {
  const auto outside = temp_ / "outside.json";
  write(outside, R"({"binding_execution_id":"exec-bind"})");
  stdfs::create_symlink(outside, identity_file());
  EXPECT_FALSE(identity::read_identity_record(identity_file()));
  stdfs::remove(identity_file());
  write(identity_file(), "[1,2]");
  EXPECT_FALSE(identity::read_identity_record(identity_file()));
  write(identity_file(), "{not json");
  EXPECT_FALSE(identity::read_identity_record(identity_file()));
  write(identity_file(), R"({"x":1})" + std::string(4096 - 7, ' '));
  EXPECT_TRUE(identity::read_identity_record(identity_file()));
  write(identity_file(), R"({"x":1})" + std::string(4096 - 6, ' '));
  EXPECT_FALSE(identity::read_identity_record(identity_file()));
}

TEST(ExecutionIdentityPaths, CanonicalAbsolute) {
  EXPECT_TRUE(identity::is_canonical_absolute("/a/b"));
  EXPECT_FALSE(identity::is_canonical_absolute("a/b"));
  EXPECT_FALSE(identity::is_canonical_absolute("/a/./b"));
  EXPECT_FALSE(identity::is_canonical_absolute("/a/../b"));
  EXPECT_FALSE(identity::is_canonical_absolute("C:\\a"));
}

}  // namespace
