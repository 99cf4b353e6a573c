#pragma once
// A resource bundle: a folder of string tables, one JSON file per localization named
// after it ("en.json", "zh-Hans.json", "pt-BR.json"), each an object from English key to
// translated text. An opened bundle is shared read-only; its tables are read from disk
// the first time a locale asks for them and kept. Safe to use from any thread.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorn {

class ResourceBundle {
 public:
  // Opens the bundle folder at `path`; null when `path` is not a folder that can be read.
  // The folder is listed once here: tables added to it later are not seen.
  static std::shared_ptr<const ResourceBundle> open(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  // The localizations the bundle holds, sorted ("en", "zh-Hans").
  const std::vector<std::string>& localizations() const { return localizations_; }

  // The localization whose table serves `localeIdentifier` (ICU form, "zh_CN"): the most
  // specific match of language, script and region, the script filled in from the
  // language's usual one (so "zh_TW" takes "zh-Hant"); else "en", the language of the
  // keys; else none.
  std::optional<std::string> localization(std::string_view localeIdentifier) const;

  // The text of `key` in the table serving `localeIdentifier`; none when that table has
  // no entry for it. A table that cannot be read or parsed counts as empty.
  std::optional<std::string> localizedString(std::string_view key, std::string_view localeIdentifier) const;

  ResourceBundle(const ResourceBundle&) = delete;
  ResourceBundle& operator=(const ResourceBundle&) = delete;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using Table = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

  ResourceBundle(std::filesystem::path path, std::vector<std::string> localizations);
  const Table* table(std::string_view localeIdentifier) const;

  std::filesystem::path path_;
  std::vector<std::string> localizations_;
  mutable std::mutex mutex_;
  // Guarded by mutex_: tables by localization, and which table each locale resolved to
  // (null: none). Entries are never removed, so pointers into them stay valid.
  mutable std::unordered_map<std::string, std::unique_ptr<Table>> tables_;
  mutable std::unordered_map<std::string, const Table*, Hash, std::equal_to<>> resolved_;
};

}  // namespace vorn
