#include "platform/secret_service.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "platform/shared_library.hpp"

namespace platform {
namespace {

// libsecret (with the GLib it brings), loaded when the Secret Service is first asked for: a start
// does not load the GLib and GIO stack. Its symbols and GLib's are found through its handle.
#define KORVEL_SECRET_FUNCTIONS(X) \
  X(g_error_free) \
  X(g_object_unref) \
  X(g_hash_table_unref) \
  X(g_hash_table_new_full) \
  X(g_hash_table_insert) \
  X(g_hash_table_lookup) \
  X(g_list_free_full) \
  X(g_strdup) \
  X(g_strndup) \
  X(g_str_hash) \
  X(g_str_equal) \
  X(g_free) \
  X(secret_value_unref) \
  X(secret_service_get_sync) \
  X(secret_service_search_sync) \
  X(secret_service_disconnect) \
  X(secret_item_get_locked) \
  X(secret_item_get_secret) \
  X(secret_value_get) \
  X(secret_value_get_content_type) \
  X(secret_item_get_attributes) \
  X(secret_collection_for_alias_sync) \
  X(secret_collection_get_locked) \
  X(secret_value_new) \
  X(secret_item_create_sync) \
  X(secret_item_delete_sync)

struct Secret {
#define KORVEL_SECRET_MEMBER(name) decltype(&::name) name = nullptr;
  KORVEL_SECRET_FUNCTIONS(KORVEL_SECRET_MEMBER)
#undef KORVEL_SECRET_MEMBER
};

std::atomic<const Secret*> g_loaded{nullptr};

std::expected<const Secret*, std::string> load_secret() {
  static const auto loaded = []() -> std::expected<Secret, std::string> {
    auto library = SharedLibrary::open("libsecret-1.so.0", "The Secret Service", "libsecret-1-0");
    if (!library) return std::unexpected(library.error());
    Secret t;
#define KORVEL_SECRET_BIND(name) \
  if (auto bound = library->bind(t.name, #name); !bound) return std::unexpected(bound.error());
    KORVEL_SECRET_FUNCTIONS(KORVEL_SECRET_BIND)
#undef KORVEL_SECRET_BIND
    return t;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  g_loaded.store(&*loaded, std::memory_order_release);
  return &*loaded;
}

// The loaded table; only reached after open_service() loaded it.
const Secret& lib() { return *g_loaded.load(std::memory_order_acquire); }

constexpr std::string_view kLog = "platform::credential_store";
constexpr const char* kTextType = "text/plain";
constexpr const char* kBytesType = "application/octet-stream";

const SecretSchema* schema() {
  static const SecretSchema s = {"ai.korvel.Credential",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"persist", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string service_error(std::string_view what) { return fmt::format("secret service: {}", what); }

// Takes a GError, gives its text and frees it.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) lib().g_error_free(error);
  return service_error(text);
}

template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* raw) : p(raw) {}
  ~Owned() {
    if (p) Free(p);
  }
  Owned(Owned&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned& operator=(Owned&&) = delete;
};
void unref_collection(SecretCollection* c) { lib().g_object_unref(c); }
void unref_table(GHashTable* t) { lib().g_hash_table_unref(t); }
void unref_value(SecretValue* v) { lib().secret_value_unref(v); }
void free_item_list(GList* l) { lib().g_list_free_full(l, lib().g_object_unref); }

struct Service {
  SecretService* p = nullptr;
  ~Service() {
    if (p) lib().g_object_unref(p);
  }
};

// The session bus of this process's environment: $DBUS_SESSION_BUS_ADDRESS, else the bus socket
// of $XDG_RUNTIME_DIR. None when neither is there (no bus is ever started for the question).
std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  std::error_code ec;
  const auto socket = std::filesystem::path(runtime) / "bus";
  if (!std::filesystem::is_socket(socket, ec)) return std::nullopt;
  return "unix:path=" + socket.string();
}

// The Secret Service with an open session (libsecret's one proxy of the process, on the session
// bus), after checking that a bus is there at all.
std::expected<std::unique_ptr<Service>, std::string> open_service() {
  if (!session_bus_address()) return std::unexpected(service_error("no session bus"));
  if (auto loaded = load_secret(); !loaded) return std::unexpected(service_error(loaded.error()));
  GError* error = nullptr;
  auto s = std::make_unique<Service>();
  s->p = lib().secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!s->p) return std::unexpected(take_error(error));
  if (error) lib().g_error_free(error);
  return s;
}

// The attributes of a target name alone (what finds its item).
Owned<GHashTable, unref_table> target_attributes(std::string_view target) {
  Owned<GHashTable, unref_table> attrs(lib().g_hash_table_new_full(lib().g_str_hash, lib().g_str_equal, lib().g_free, lib().g_free));
  lib().g_hash_table_insert(attrs.p, lib().g_strdup("target"), lib().g_strndup(target.data(), target.size()));
  return attrs;
}

std::optional<std::string> attribute(GHashTable* attrs, const char* name) {
  auto* v = static_cast<const char*>(lib().g_hash_table_lookup(attrs, name));
  if (!v) return std::nullopt;
  return std::string(v);
}

// The blob as stored text: UTF-16LE text becomes its UTF-8 form.
std::optional<std::string> blob_as_text(std::string_view blob) {
  if (blob.size() % 2 != 0) return std::nullopt;
  std::u16string units(blob.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(blob[2 * i]) |
                                     (static_cast<unsigned char>(blob[2 * i + 1]) << 8));
  auto text = base::text::utf16_to_utf8(units);
  if (!text || text->find('\0') != std::string::npos) return std::nullopt;
  return text;
}

std::string text_as_blob(std::string_view text) {
  std::string blob;
  for (char16_t u : base::text::utf8_to_utf16(text)) {
    blob.push_back(static_cast<char>(u & 0xFF));
    blob.push_back(static_cast<char>((u >> 8) & 0xFF));
  }
  return blob;
}

// Every item of the target (locked ones too; their secrets are not loaded).
std::expected<GList*, std::string> search(Service& service, std::string_view target, bool load_secrets) {
  auto attrs = target_attributes(target);
  GError* error = nullptr;
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  GList* items = lib().secret_service_search_sync(service.p, schema(), attrs.p, flags, nullptr, &error);
  if (error) {
    if (items) lib().g_list_free_full(items, lib().g_object_unref);
    return std::unexpected(take_error(error));
  }
  return items;
}

}  // namespace

bool secret_service_answers() { return open_service().has_value(); }

void forget_secret_service() {
  // Nothing to forget before the library was first loaded.
  if (g_loaded.load(std::memory_order_acquire) != nullptr) lib().secret_service_disconnect();
}

std::expected<std::optional<GenericCredential>, std::string> SecretServiceCredentialStore::read(
    std::string_view target) {
  using R = std::optional<GenericCredential>;
  auto service = open_service();
  if (!service) return std::unexpected(service.error());
  auto found = search(**service, target, true);
  if (!found) return std::unexpected(found.error());
  Owned<GList, free_item_list> items(*found);
  if (!items.p) return R();
  auto* item = static_cast<SecretItem*>(items.p->data);
  if (lib().secret_item_get_locked(item)) return std::unexpected(service_error("the keyring holding the secret is locked"));
  Owned<SecretValue, unref_value> value(lib().secret_item_get_secret(item));
  if (!value.p) return std::unexpected(service_error("the secret could not be loaded"));
  gsize length = 0;
  const gchar* data = lib().secret_value_get(value.p, &length);
  const std::string_view bytes(data ? data : "", data ? length : 0);
  const char* type = lib().secret_value_get_content_type(value.p);
  Owned<GHashTable, unref_table> attrs(lib().secret_item_get_attributes(item));

  GenericCredential c;
  c.target_name = std::string(target);
  c.user_name = attrs.p ? attribute(attrs.p, "key").value_or("") : "";
  c.blob = type && std::string_view(type) == kTextType ? text_as_blob(bytes) : std::string(bytes);
  const auto persist = attrs.p ? attribute(attrs.p, "persist") : std::nullopt;
  c.persist = persist == "1" ? CredentialPersist::Session
              : persist == "3" ? CredentialPersist::Enterprise
                               : CredentialPersist::LocalMachine;
  return R(std::move(c));
}

std::expected<void, std::string> SecretServiceCredentialStore::write(const GenericCredential& c) {
  if (auto valid = validate_credential(c); !valid) return valid;
  auto service = open_service();
  if (!service) return std::unexpected(service.error());
  GError* error = nullptr;
  Owned<SecretCollection, unref_collection> collection(
      lib().secret_collection_for_alias_sync((*service)->p, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                                       &error));
  if (error) return std::unexpected(take_error(error));
  if (!collection.p) return std::unexpected(service_error("there is no default keyring"));
  if (lib().secret_collection_get_locked(collection.p)) return std::unexpected(service_error("the default keyring is locked"));

  Owned<GHashTable, unref_table> attrs(lib().g_hash_table_new_full(lib().g_str_hash, lib().g_str_equal, lib().g_free, lib().g_free));
  lib().g_hash_table_insert(attrs.p, lib().g_strdup("target"), lib().g_strdup(c.target_name.c_str()));
  lib().g_hash_table_insert(attrs.p, lib().g_strdup("key"), lib().g_strdup(c.user_name.c_str()));
  const std::string prefix = c.user_name + ".";
  if (!c.user_name.empty() && c.target_name.starts_with(prefix) && c.target_name.size() > prefix.size())
    lib().g_hash_table_insert(attrs.p, lib().g_strdup("service"), lib().g_strdup(c.target_name.c_str() + prefix.size()));
  lib().g_hash_table_insert(attrs.p, lib().g_strdup("persist"),
                      lib().g_strdup(std::to_string(static_cast<std::uint32_t>(c.persist)).c_str()));

  const auto text = blob_as_text(c.blob);
  const std::string& content = text ? *text : c.blob;
  Owned<SecretValue, unref_value> value(lib().secret_value_new(content.data(), static_cast<gssize>(content.size()),
                                                         text ? kTextType : kBytesType));
  const std::string label = fmt::format("Korvel: {}", c.target_name);
  SecretItem* item = lib().secret_item_create_sync(collection.p, schema(), attrs.p, label.c_str(), value.p,
                                             SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
  if (item) lib().g_object_unref(item);
  if (error) return std::unexpected(take_error(error));
  if (!item) return std::unexpected(service_error("the secret was not stored"));
  return {};
}

std::expected<bool, std::string> SecretServiceCredentialStore::remove(std::string_view target) {
  auto service = open_service();
  if (!service) return std::unexpected(service.error());
  auto found = search(**service, target, false);
  if (!found) return std::unexpected(found.error());
  Owned<GList, free_item_list> items(*found);
  bool removed = false;
  for (GList* l = items.p; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (lib().secret_item_get_locked(item)) return std::unexpected(service_error("the keyring holding the secret is locked"));
    GError* error = nullptr;
    if (!lib().secret_item_delete_sync(item, nullptr, &error)) return std::unexpected(take_error(error));
    removed = true;
  }
  return removed;
}

// ---- the process's store ----

SystemCredentialStore::SystemCredentialStore(std::shared_ptr<CredentialStore> secret_service,
                                             std::shared_ptr<CredentialStore> file_store,
                                             std::function<bool()> answers)
    : secret_service_(std::move(secret_service)), file_store_(std::move(file_store)), answers_(std::move(answers)) {}

CredentialStore* SystemCredentialStore::secret_service() {
  if (answers_()) return secret_service_.get();
  if (!warned_.exchange(true))
    base::log::warn(kLog,
                    "credential store: no Secret Service answers on the session bus; secrets are kept in the sealed "
                    "file store instead");
  return nullptr;
}

std::expected<std::optional<GenericCredential>, std::string> SystemCredentialStore::read(std::string_view target) {
  CredentialStore* keyring = secret_service();
  if (!keyring) return file_store_->read(target);
  auto found = keyring->read(target);
  if (!found || *found) return found;
  // Kept in the file store while there was no Secret Service: move it over, keeping the copy
  // until the Secret Service holds it.
  auto kept = file_store_->read(target);
  if (!kept || !*kept) return std::optional<GenericCredential>();
  if (auto moved = keyring->write(**kept); moved) {
    (void)file_store_->remove(target);
    base::log::info(kLog, "credential store: moved {} from the sealed file store into the Secret Service", target);
  } else {
    base::log::warn(kLog, "credential store: could not move {} into the Secret Service: {}", target, moved.error());
  }
  return kept;
}

std::expected<void, std::string> SystemCredentialStore::write(const GenericCredential& credential) {
  CredentialStore* keyring = secret_service();
  if (!keyring) return file_store_->write(credential);
  auto written = keyring->write(credential);
  if (written) (void)file_store_->remove(credential.target_name);
  return written;
}

std::expected<bool, std::string> SystemCredentialStore::remove(std::string_view target) {
  CredentialStore* keyring = secret_service();
  auto from_file = file_store_->remove(target);
  if (!keyring) return from_file;
  auto from_keyring = keyring->remove(target);
  if (!from_keyring) return from_keyring;
  return *from_keyring || (from_file && *from_file);
}

std::shared_ptr<CredentialStore> make_system_credential_store() {
  return std::make_shared<SystemCredentialStore>(std::make_shared<SecretServiceCredentialStore>(),
                                                 std::make_shared<FileCredentialStore>(KnownFolders(), nullptr),
                                                 [] { return secret_service_answers(); });
}

}  // namespace platform
