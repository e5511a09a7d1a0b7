#include "platform/lazy_library.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/shared_library.hpp"

namespace {

// The table each library's generated jumps hand the resolver (cmake/lazy_library.cmake).
struct LazyTable {
  void** slots;
  const char* const* names;
  std::uint64_t count;
  const char* soname;
  const char* feature;
  const char* package;
  std::uint64_t state;  // 0 not tried, 1 loaded, 2 failed (under g_mutex)
};

}  // namespace

extern "C" {
__attribute__((visibility("hidden"))) extern LazyTable korvel_lazy_ssl_table;
__attribute__((visibility("hidden"))) extern LazyTable korvel_lazy_crypto_table;
__attribute__((visibility("hidden"))) extern LazyTable korvel_lazy_dbus_table;
__attribute__((visibility("hidden"))) extern LazyTable korvel_lazy_psl_table;
__attribute__((visibility("hidden"))) extern LazyTable korvel_lazy_xkbcommon_table;
__attribute__((visibility("hidden"))) extern LazyTable korvel_lazy_xkbcommon_x11_table;
}

namespace {

std::mutex g_mutex;
void (*g_crypto_hook)() = nullptr;

LazyTable* const kTables[] = {&korvel_lazy_ssl_table, &korvel_lazy_crypto_table, &korvel_lazy_dbus_table,
                              &korvel_lazy_psl_table, &korvel_lazy_xkbcommon_table,
                              &korvel_lazy_xkbcommon_x11_table};
std::string g_errors[std::size(kTables)];

std::size_t index_of(const LazyTable* table) {
  for (std::size_t i = 0; i < std::size(kTables); ++i)
    if (kTables[i] == table) return i;
  return 0;
}

// With g_mutex held: loads the library and points every slot at its function (all or none).
bool load(LazyTable& table) {
  if (table.state != 0) return table.state == 1;
  std::string& error = g_errors[index_of(&table)];
  auto library = platform::SharedLibrary::open(table.soname, table.feature, table.package);
  if (!library) {
    error = library.error();
    table.state = 2;
    return false;
  }
  std::unique_ptr<void*[]> found(new void*[table.count]);
  for (std::uint64_t i = 0; i < table.count; ++i) {
    found[i] = library->find(table.names[i]);
    if (found[i] == nullptr) {
      error = std::string(table.feature) + " is not available: " + table.soname + " has no " + table.names[i] +
              " (install a matching " + table.package + ")";
      table.state = 2;
      return false;
    }
  }
  // libssl calls into libcrypto itself; the hook must run before the program's first call.
  if (&table == &korvel_lazy_crypto_table || &table == &korvel_lazy_ssl_table) {
    if (&table == &korvel_lazy_ssl_table && !load(korvel_lazy_crypto_table)) {
      error = g_errors[index_of(&korvel_lazy_crypto_table)];
      table.state = 2;
      return false;
    }
  }
  for (std::uint64_t i = 0; i < table.count; ++i) __atomic_store_n(&table.slots[i], found[i], __ATOMIC_RELEASE);
  table.state = 1;
  if (&table == &korvel_lazy_crypto_table && g_crypto_hook != nullptr) g_crypto_hook();
  return true;
}

}  // namespace

// Called by a jump whose slot still points at the resolver: the function to go on with.
extern "C" __attribute__((visibility("hidden"))) void* korvel_lazy_resolve(LazyTable* table, std::uint64_t index) {
  std::lock_guard lock(g_mutex);
  if (!load(*table)) {
    std::fprintf(stderr, "%s\n", g_errors[index_of(table)].c_str());
    std::fflush(stderr);
    std::abort();
  }
  return table->slots[index];
}

namespace platform {

std::expected<void, std::string> require_lazy_library(std::string_view soname) {
  std::lock_guard lock(g_mutex);
  for (LazyTable* table : kTables) {
    if (soname != table->soname) continue;
    if (load(*table)) return {};
    return std::unexpected(g_errors[index_of(table)]);
  }
  return std::unexpected(std::string(soname) + " is not a lazily linked library");
}

void on_crypto_loaded(void (*hook)()) {
  std::lock_guard lock(g_mutex);
  if (korvel_lazy_crypto_table.state == 1) {
    hook();
    return;
  }
  g_crypto_hook = hook;
}

}  // namespace platform
