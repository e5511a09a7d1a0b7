#include "app_lib/auth_token/auth_token.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_lib/auth_token/file.hpp"
#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"
#include "platform/credential_store.hpp"
#include "platform/data_protection.hpp"

namespace {

namespace stdfs = std::filesystem;
using app_lib::auth_token::Storage;
using base::log::Level;
using platform::CredentialPersist;
using platform::GenericCredential;

constexpr std::string_view kIdentifier = "ai.korvel.desktop";
constexpr std::string_view kLog = "app_lib::auth_token";
constexpr std::string_view kObservability = "app_lib::observability";

// A credential store that can be made to fail, and counts its writes.
class TestStore : public platform::MemoryCredentialStore {
 public:
  std::optional<std::string> read_error;
  std::optional<std::string> write_error;
  int writes = 0;

  std::expected<std::optional<GenericCredential>, std::string> read(std::string_view target) override {
    if (read_error) return std::unexpected(*read_error);
    return MemoryCredentialStore::read(target);
  }
  std::expected<void, std::string> write(const GenericCredential& c) override {
    ++writes;
    if (write_error) return std::unexpected(*write_error);
    return MemoryCredentialStore::write(c);
  }
};

std::string slurp(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const stdfs::path& path, std::string_view content) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string utf16le(std::u16string_view text) {
  std::string out;
  for (char16_t u : text) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

class TokenStorageTest : public testing::Test {
 protected:
  Storage make_storage(bool preview = false) {
    Storage s;
    s.credentials = store_;
    s.protection = protection_;
    s.folders = platform::KnownFolders({{"HOME", (dir_ / "home").string()}});
    s.identifier = std::string(kIdentifier);
    s.preview = preview;
    s.process = std::make_shared<app_lib::auth_token::ProcessState>();
    return s;
  }
  stdfs::path local_dir() const { return dir_ / "home" / ".local" / "share" / std::string(kIdentifier); }
  stdfs::path roaming_dir() const { return dir_ / "home" / ".config" / std::string(kIdentifier); }
  stdfs::path token_file() const { return local_dir() / "auth.token"; }
  stdfs::path tmp_file() const { return local_dir() / "auth.tmp"; }
  stdfs::path roaming_file() const { return roaming_dir() / "auth.token"; }
  // The content a token file of the current form has for this token.
  std::string sealed_file(std::string_view token, std::string_view service = kIdentifier) const {
    return std::string(app_lib::auth_token::file::kHeader) + *protection_->protect(token, service);
  }
  std::optional<std::string> credential_text(std::string_view target = "auth.ai.korvel.desktop") const {
    auto all = store_->all();
    auto it = all.find(target);
    if (it == all.end()) return std::nullopt;
    return it->second.blob;
  }

  peers::TempDir dir_;
  peers::LogCapture log_;
  std::shared_ptr<TestStore> store_ = std::make_shared<TestStore>();
  std::shared_ptr<const platform::DataProtection> protection_ =
      std::make_shared<const platform::DataProtection>(dir_ / "user.key");
  Storage storage_ = make_storage();
};

using Token = std::expected<std::optional<std::string>, std::string>;
const Token kNone = std::optional<std::string>();
Token token(std::string_view t) { return std::optional<std::string>(std::string(t)); }

TEST_F(TokenStorageTest, NothingStoredIsNoToken) {
  EXPECT_EQ(app_lib::auth_token::load_token(storage_), kNone);
  app_lib::auth_token::remove_stored_token(storage_);
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(TokenStorageTest, StoreKeepsTheTokenInTheCredentialAndLoadReadsItBack) {
  spit(token_file(), "old");
  spit(tmp_file(), "old");
  ASSERT_TRUE(app_lib::auth_token::store_token(storage_, "tök\xF0\x9F\x98\x80"));

  const auto all = store_->all();
  ASSERT_EQ(all.size(), 1u);
  const GenericCredential& c = all.begin()->second;
  EXPECT_EQ(c.target_name, "auth.ai.korvel.desktop");
  EXPECT_EQ(c.user_name, "auth");
  EXPECT_EQ(c.persist, CredentialPersist::LocalMachine);
  EXPECT_EQ(c.blob, utf16le(u"t\u00f6k\U0001F600"));
  EXPECT_FALSE(stdfs::exists(token_file()));
  EXPECT_FALSE(stdfs::exists(tmp_file()));

  EXPECT_EQ(app_lib::auth_token::load_token(storage_), token("tök\xF0\x9F\x98\x80"));
}

TEST_F(TokenStorageTest, EmptyTokenReadsBackAsNone) {
  ASSERT_TRUE(app_lib::auth_token::store_token(storage_, ""));
  EXPECT_EQ(credential_text(), "");
  EXPECT_EQ(app_lib::auth_token::load_token(storage_), kNone);

  // The file fallback refuses to seal nothing.
  store_->write_error = "store is locked";
  EXPECT_EQ(app_lib::auth_token::store_token(storage_, ""),
            std::unexpected(std::string("dpapi: refusing to encrypt an empty value")));
}

TEST_F(TokenStorageTest, EmptyCredentialFallsBackToTheFileAndPromotesIt) {
  store_->put({"auth.ai.korvel.desktop", "auth", "", CredentialPersist::LocalMachine});
  spit(token_file(), sealed_file("from-file"));
  spit(tmp_file(), "leftover");

  EXPECT_EQ(app_lib::auth_token::load_token(storage_), token("from-file"));
  EXPECT_EQ(credential_text(), utf16le(u"from-file"));
  EXPECT_FALSE(stdfs::exists(token_file()));
  EXPECT_FALSE(stdfs::exists(tmp_file()));
  EXPECT_TRUE(log_.has(Level::Info, kLog, "token: promoted the stored token into the credential store"));
  // The next load reads the credential.
  EXPECT_EQ(app_lib::auth_token::load_token(storage_), token("from-file"));
}

TEST_F(TokenStorageTest, LegacyPlainFileIsUsedAndPromoted) {
  spit(token_file(), "plain-token");
  EXPECT_EQ(app_lib::auth_token::load_token(storage_), token("plain-token"));
  EXPECT_TRUE(log_.has(Level::Warn, "app_lib::auth_token::file", "token: file is not encrypted"));
  EXPECT_EQ(credential_text(), utf16le(u"plain-token"));
  EXPECT_FALSE(stdfs::exists(token_file()));
}

TEST_F(TokenStorageTest, FailingReadUsesTheFileWithoutPromotion) {
  store_->read_error = "vault offline";
  spit(token_file(), sealed_file("from-file"));
  EXPECT_EQ(app_lib::auth_token::load_token(storage_), token("from-file"));
  EXPECT_EQ(app_lib::auth_token::load_token(storage_), token("from-file"));
  EXPECT_EQ(store_->writes, 0);
  EXPECT_TRUE(stdfs::exists(token_file()));
  EXPECT_EQ(log_.count("token: credential store unavailable (read failed): vault offline"), 2);
  EXPECT_EQ(log_.count("auth_token: auth token fell back to file storage: vault offline"), 1);
  EXPECT_TRUE(log_.has(Level::Warn, kObservability, "auth_token: auth token fell back to file storage: vault offline"));
}

TEST_F(TokenStorageTest, FailingWriteSealsTheTokenIntoTheFile) {
  store_->write_error = "vault offline";
  ASSERT_TRUE(app_lib::auth_token::store_token(storage_, "sealed-token"));
  ASSERT_TRUE(app_lib::auth_token::store_token(storage_, "sealed-token"));
  EXPECT_EQ(log_.count("token: credential store unavailable (write failed): vault offline"), 2);
  EXPECT_EQ(log_.count("auth_token: auth token fell back to file storage: vault offline"), 1);

  const std::string content = slurp(token_file());
  ASSERT_TRUE(content.starts_with("KORVEL-DPAPI-1\n"));
  EXPECT_EQ(content.find("sealed-token"), std::string::npos);
  EXPECT_EQ(protection_->unprotect(content.substr(15), "ai.korvel.desktop"), "sealed-token");
  EXPECT_FALSE(stdfs::exists(tmp_file()));
  EXPECT_EQ(stdfs::status(token_file()).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);

  // Load finds the file; the promotion fails as well, so the file stays and nothing is said.
  EXPECT_EQ(app_lib::auth_token::load_token(storage_), token("sealed-token"));
  EXPECT_TRUE(stdfs::exists(token_file()));
  EXPECT_EQ(log_.count("token: promoted the stored token into the credential store"), 0);
}

// The token's folder and file are this user's alone: an open folder is made private, and the
// temporary file is created anew, so a hard link planted as auth.tmp is never written through.
TEST_F(TokenStorageTest, TokenFileIsWrittenPrivatelyWhateverLiesInItsWay) {
  store_->write_error = "vault offline";
  stdfs::create_directories(local_dir());
  stdfs::permissions(local_dir(), stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                                      stdfs::perms::others_read | stdfs::perms::others_exec);
  spit(dir_ / "victim", "do not touch");
  stdfs::create_hard_link(dir_ / "victim", tmp_file());
  ASSERT_TRUE(app_lib::auth_token::store_token(storage_, "sealed-token"));
  EXPECT_EQ(slurp(dir_ / "victim"), "do not touch");
  EXPECT_EQ(stdfs::status(local_dir()).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  EXPECT_FALSE(stdfs::exists(tmp_file()));
  EXPECT_EQ(app_lib::auth_token::load_token(storage_), token("sealed-token"));
}

// What lies in place of auth.token is read only when it is this user's regular file: a FIFO
// fails at once instead of hanging the load, a link is not followed.
TEST_F(TokenStorageTest, TokenFileThatIsNotThisUsersFileIsAnError) {
  store_->write_error = "vault offline";
  stdfs::create_directories(local_dir());
  ASSERT_EQ(::mkfifo(token_file().c_str(), 0600), 0);
  EXPECT_EQ(app_lib::auth_token::load_token(storage_), std::unexpected(std::string("not a regular file")));
  stdfs::remove(token_file());

  spit(dir_ / "elsewhere", sealed_file("planted"));
  stdfs::create_symlink(dir_ / "elsewhere", token_file());
  EXPECT_EQ(app_lib::auth_token::load_token(storage_),
            std::unexpected(std::string("Too many levels of symbolic links")));
  stdfs::remove(token_file());

  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs the super-user";
  spit(token_file(), sealed_file("planted"));
  ASSERT_EQ(::chown(token_file().c_str(), 4242, 4242), 0);
  EXPECT_EQ(app_lib::auth_token::load_token(storage_),
            std::unexpected(std::string("the file belongs to another user")));
}

TEST_F(TokenStorageTest, UndecryptableFileIsNoTokenAndStays) {
  const std::string invalid = "dpapi: CryptUnprotectData failed: " + std::string(platform::kInvalidData);
  const platform::DataProtection other_user(dir_ / "other.key");
  const struct {
    std::string content;
    std::string error;
  } cases[] = {
      {"KORVEL-DPAPI-1\n", "dpapi: nothing to decrypt"},
      {"KORVEL-DPAPI-1\nnot a sealed blob at all, just damage", invalid},
      {"KORVEL-DPAPI-1\n" + *other_user.protect("tok", kIdentifier), invalid},
      {sealed_file("tok", "ai.korvel.desktop.channel-preview"), invalid},
      {sealed_file("\xff\xfe"), "auth token is not valid UTF-8"},
      {"plain\xff", "auth token is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    spit(token_file(), c.content);
    EXPECT_EQ(app_lib::auth_token::load_token(storage_), kNone) << c.error;
    EXPECT_TRUE(log_.has(Level::Error, kLog, "token: stored token could not be decrypted: " + c.error)) << c.error;
    EXPECT_EQ(slurp(token_file()), c.content);
  }
  EXPECT_EQ(log_.count("auth_token: stored auth token could not be decrypted"), 1);
}

TEST_F(TokenStorageTest, EmptyTextsInTheFileAreNoToken) {
  for (std::string content : {std::string(), sealed_file("")}) {
    spit(token_file(), content);
    EXPECT_EQ(app_lib::auth_token::load_token(storage_), kNone);
  }
  // Only the data protection's note that it made the test's key may appear.
  for (const auto& record : log_.records()) EXPECT_EQ(record.target, "platform::data_protection") << record.message;
}

TEST_F(TokenStorageTest, RoamingCredentialIsRewrittenForThisMachine) {
  store_->put({"auth.ai.korvel.desktop", "auth", utf16le(u"tok"), CredentialPersist::Enterprise});
  EXPECT_EQ(app_lib::auth_token::load_token(storage_), token("tok"));
  EXPECT_EQ(store_->all().at("auth.ai.korvel.desktop").persist, CredentialPersist::LocalMachine);
  EXPECT_TRUE(log_.has(Level::Info, kLog, "token: rewrote the credential as non-roaming"));
}

TEST_F(TokenStorageTest, CredentialThatIsNotUtf16CountsAsAnUnavailableStore) {
  store_->put({"auth.ai.korvel.desktop", "auth", "odd", CredentialPersist::LocalMachine});
  spit(token_file(), sealed_file("from-file"));
  EXPECT_EQ(app_lib::auth_token::load_token(storage_), token("from-file"));
  EXPECT_TRUE(log_.has(Level::Warn, kLog, "token: credential store unavailable (read failed): stored credential is not UTF-16"));
  EXPECT_TRUE(stdfs::exists(token_file()));
}

TEST_F(TokenStorageTest, UnresolvableFolderFailsOnlyWhenTheFileIsNeeded) {
  storage_.folders = platform::KnownFolders(platform::KnownFolders::Env{});
  EXPECT_EQ(app_lib::auth_token::load_token(storage_), std::unexpected(std::string("unknown path")));
  ASSERT_TRUE(app_lib::auth_token::store_token(storage_, "tok"));
  EXPECT_EQ(app_lib::auth_token::load_token(storage_), token("tok"));
  store_->write_error = "vault offline";
  EXPECT_EQ(app_lib::auth_token::store_token(storage_, "tok"), std::unexpected(std::string("unknown path")));

  // A folder that cannot be created gives the system's text.
  spit(dir_ / "blocked", "a file");
  storage_.folders = platform::KnownFolders({{"HOME", (dir_ / "blocked").string()}});
  auto stored = app_lib::auth_token::store_token(storage_, "tok");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "Not a directory");
}

TEST_F(TokenStorageTest, PreviewAndProductionKeepSeparateTokens) {
  Storage preview = make_storage(true);
  EXPECT_EQ(app_lib::auth_token::credential_service(preview), "ai.korvel.desktop.channel-preview");
  EXPECT_EQ(app_lib::auth_token::token_file_path(preview), local_dir() / "preview" / "auth.token");
  EXPECT_EQ(app_lib::auth_token::channel_scoped_path(true, "/x"), stdfs::path("/x/preview"));
  EXPECT_EQ(app_lib::auth_token::channel_scoped_path(false, "/x"), stdfs::path("/x"));

  ASSERT_TRUE(app_lib::auth_token::store_token(storage_, "prod"));
  ASSERT_TRUE(app_lib::auth_token::store_token(preview, "prev"));
  EXPECT_EQ(credential_text("auth.ai.korvel.desktop"), utf16le(u"prod"));
  EXPECT_EQ(credential_text("auth.ai.korvel.desktop.channel-preview"), utf16le(u"prev"));

  store_->write_error = "vault offline";
  ASSERT_TRUE(app_lib::auth_token::store_token(storage_, "prod-file"));
  ASSERT_TRUE(app_lib::auth_token::store_token(preview, "prev-file"));
  // Each file opens only with its own channel's entropy.
  const std::string prod_file = slurp(token_file()).substr(15);
  const std::string prev_file = slurp(local_dir() / "preview" / "auth.token").substr(15);
  EXPECT_EQ(protection_->unprotect(prod_file, "ai.korvel.desktop"), "prod-file");
  EXPECT_FALSE(protection_->unprotect(prod_file, "ai.korvel.desktop.channel-preview"));
  EXPECT_EQ(protection_->unprotect(prev_file, "ai.korvel.desktop.channel-preview"), "prev-file");

  app_lib::auth_token::remove_stored_token(preview);
  EXPECT_FALSE(credential_text("auth.ai.korvel.desktop.channel-preview"));
  EXPECT_FALSE(stdfs::exists(local_dir() / "preview" / "auth.token"));
  EXPECT_EQ(credential_text("auth.ai.korvel.desktop"), utf16le(u"prod"));
  EXPECT_TRUE(stdfs::exists(token_file()));
}

TEST_F(TokenStorageTest, RemoveTakesCredentialFilesAndRoamingCopy) {
  ASSERT_TRUE(app_lib::auth_token::store_token(storage_, "tok"));
  storage_.process->migration_ran = true;  // keep the roaming copy for the removal to find
  for (const auto& p : {token_file(), tmp_file(), roaming_file(), roaming_dir() / "auth.tmp"}) spit(p, "x");
  app_lib::auth_token::remove_stored_token(storage_);
  EXPECT_TRUE(store_->all().empty());
  for (const auto& p : {token_file(), tmp_file(), roaming_file(), roaming_dir() / "auth.tmp"})
    EXPECT_FALSE(stdfs::exists(p)) << p;
  EXPECT_EQ(app_lib::auth_token::load_token(storage_), kNone);
}

TEST_F(TokenStorageTest, RoamingLeftoverIsRemovedWhenTheCredentialHoldsAToken) {
  store_->put({"auth.ai.korvel.desktop", "auth", utf16le(u"current"), CredentialPersist::LocalMachine});
  spit(roaming_file(), sealed_file("older"));
  EXPECT_EQ(app_lib::auth_token::load_token(storage_), token("current"));
  EXPECT_FALSE(stdfs::exists(roaming_file()));
  EXPECT_TRUE(log_.has(Level::Info, kLog, "token: removed a leftover copy from roaming %APPDATA%"));
  EXPECT_EQ(credential_text(), utf16le(u"current"));
}

TEST_F(TokenStorageTest, RoamingCopyMovesIntoTheCredentialStore) {
  int round = 0;
  for (std::string content : {sealed_file("roamed"), std::string("roamed")}) {
    ++round;
    store_ = std::make_shared<TestStore>();
    storage_ = make_storage();
    spit(roaming_file(), content);
    EXPECT_EQ(app_lib::auth_token::load_token(storage_), token("roamed"));
    EXPECT_EQ(credential_text(), utf16le(u"roamed"));
    EXPECT_FALSE(stdfs::exists(roaming_file()));
    EXPECT_FALSE(stdfs::exists(token_file()));
    EXPECT_EQ(log_.count("token: migrated out of roaming %APPDATA%"), round);
    EXPECT_EQ(log_.count("token: promoted the stored token into the credential store"), round);
  }
}

TEST_F(TokenStorageTest, UndecryptableRoamingCopyStaysAndIsReportedOncePerProcess) {
  spit(roaming_file(), "KORVEL-DPAPI-1\n");
  EXPECT_EQ(app_lib::auth_token::load_token(storage_), kNone);
  ASSERT_TRUE(app_lib::auth_token::store_token(storage_, "new"));
  EXPECT_TRUE(stdfs::exists(roaming_file()));
  EXPECT_EQ(log_.count("token: could not decode the roaming copy: dpapi: nothing to decrypt"), 1);

  // The next process tries again (and finds the credential, so the copy is now a leftover).
  Storage next = make_storage();
  EXPECT_EQ(app_lib::auth_token::load_token(next), token("new"));
  EXPECT_FALSE(stdfs::exists(roaming_file()));
}

TEST_F(TokenStorageTest, EmptyRoamingCopyIsRemoved) {
  spit(roaming_file(), "");
  EXPECT_EQ(app_lib::auth_token::load_token(storage_), kNone);
  EXPECT_FALSE(stdfs::exists(roaming_file()));
}

}  // namespace
