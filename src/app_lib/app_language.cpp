#include "app_lib/app_language.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "base/json/text.hpp"
#include "base/log.hpp"
#include "shell/app.hpp"

namespace app_lib::app_language {
namespace {

constexpr std::string_view kTarget = "app_lib::app_language";

std::atomic<std::uint8_t>& stored_language() {
  static std::atomic<std::uint8_t> value{static_cast<std::uint8_t>(AppLanguage::English)};
  return value;
}

struct RelabelEntry {
  MenuEntryKind kind;
  std::shared_ptr<MenuEntry> entry;
  LabelSource source;
};

// The mutex is held only to add or to copy the list; texts are set outside it.
struct RelabelRegister {
  std::mutex mutex;
  std::vector<RelabelEntry> entries;
};

RelabelRegister& relabel_register() {
  static RelabelRegister instance;
  return instance;
}

struct SurfacesSlot {
  std::mutex mutex;
  NativeSurfaces surfaces;
};

SurfacesSlot& surfaces_slot() {
  static SurfacesSlot instance;
  return instance;
}

std::optional<AppLanguage> parse_code(std::string_view code) {
  if (code == "en") return AppLanguage::English;
  if (code == "de") return AppLanguage::German;
  if (code == "zh") return AppLanguage::Chinese;
  return std::nullopt;
}

std::uint8_t index_of(std::uint8_t stored) {
  switch (stored) {
    case static_cast<std::uint8_t>(AppLanguage::German): return 1;
    case static_cast<std::uint8_t>(AppLanguage::Chinese): return 2;
    default: return 0;
  }
}

std::expected<std::string, std::string> build_label(const RelabelEntry& entry, const NativeSurfaces& surfaces) {
  if (entry.source.label) return entry.source.label(entry.source.text_id);
  if (!surfaces.localized_text) return std::unexpected(std::string("no localized texts"));
  return surfaces.localized_text(current_index(), entry.source.text_id);
}

// Sets the entry's new text; a label function or menu entry that throws counts as a refusal.
std::expected<void, std::string> relabel(const RelabelEntry& entry, const NativeSurfaces& surfaces) {
  try {
    auto label = build_label(entry, surfaces);
    if (!label) return std::unexpected(label.error());
    return entry.entry->set_text(entry.kind, *label);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

AppLanguage current() {
  switch (index_of(stored_language().load())) {
    case 1: return AppLanguage::German;
    case 2: return AppLanguage::Chinese;
    default: return AppLanguage::English;
  }
}

std::uint8_t current_index() { return index_of(stored_language().load()); }

std::string_view current_code() { return language_code(current()); }

std::string_view language_code(AppLanguage language) {
  switch (language) {
    case AppLanguage::German: return "de";
    case AppLanguage::Chinese: return "zh";
    case AppLanguage::English: break;
  }
  return "en";
}

TrayMenuEntry::TrayMenuEntry(const shell::App& app, std::string tray_id, std::string item_id)
    : app_(std::make_unique<shell::App>(app)), tray_id_(std::move(tray_id)), item_id_(std::move(item_id)) {}

TrayMenuEntry::~TrayMenuEntry() = default;

std::expected<void, std::string> TrayMenuEntry::set_text(MenuEntryKind, std::string_view text) {
  // Every kind of entry of the shell's tray model carries its text in the same field.
  bool found = false;
  app_->update_tray(tray_id_, [&](shell::TrayIcon& tray) {
    if (auto* item = shell::find_menu_item(tray.menu, item_id_)) {
      item->text = std::string(text);
      found = true;
    }
  });
  if (!found) return std::unexpected("menu item " + item_id_ + " not found");
  return {};
}

void register_relabel_entry(MenuEntryKind kind, std::shared_ptr<MenuEntry> entry, LabelSource source) {
  if (!entry) return;
  auto& reg = relabel_register();
  std::lock_guard lock(reg.mutex);
  reg.entries.push_back({kind, std::move(entry), std::move(source)});
}

void set_native_surfaces(NativeSurfaces surfaces) {
  auto& slot = surfaces_slot();
  std::lock_guard lock(slot.mutex);
  slot.surfaces = std::move(surfaces);
}

std::expected<void, std::string> set_app_language(std::string_view language) {
  const auto chosen = parse_code(language);
  if (!chosen) return std::unexpected("unknown app language " + base::json::quote(language));

  const auto value = static_cast<std::uint8_t>(*chosen);
  if (stored_language().exchange(value) == value) return {};

  base::log::info(kTarget, "app language: {}", language_code(*chosen));

  NativeSurfaces surfaces;
  {
    auto& slot = surfaces_slot();
    std::lock_guard lock(slot.mutex);
    surfaces = slot.surfaces;
  }

  std::vector<RelabelEntry> entries;
  {
    auto& reg = relabel_register();
    std::lock_guard lock(reg.mutex);
    entries = reg.entries;
  }
  for (const auto& entry : entries) {
    auto relabelled = relabel(entry, surfaces);
    if (!relabelled) {
      base::log::warn(kTarget, "app language: relabel {} failed: {}", entry.entry->id(), relabelled.error());
    }
  }
  entries.clear();

  if (surfaces.relabel_shortcut_items) surfaces.relabel_shortcut_items();
  if (surfaces.set_icon_language) surfaces.set_icon_language(index_of(value));
  if (surfaces.request_jump_list_refresh) surfaces.request_jump_list_refresh();
  return {};
}

}  // namespace app_lib::app_language
