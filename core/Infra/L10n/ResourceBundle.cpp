/*
 * Serves translated texts from a folder of JSON tables. Opening lists the folder once; a lookup
 * then goes from the locale identifier to candidate names, to the first listed localization that
 * matches one, to its parsed table and last to the key. Parsed tables and the answer for each
 * locale are kept under one mutex, so matching and file reading happen only on first use.
 */
#include "Infra/L10n/ResourceBundle.hpp"

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>

#include "Platform/FileSystem.hpp"

namespace vorn {

namespace {

constexpr std::string_view kTableExtension = ".json";
constexpr std::string_view kKeyLanguage = "en";

// Localization names compare without regard to case or to "_" against "-".
std::string canonicalName(std::string_view name) {
  std::string out(name);
  // Plain ASCII arithmetic, independent of the C locale: "zh_Hant" and "ZH-hant" both become
  // "zh-hant".
  for (char& c : out) {
    if (c == '_') c = '-';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The names a locale may be served by, most specific first: "zh_TW" gives
// zh-Hant-TW, zh-Hant, zh-TW, zh.
std::vector<std::string> candidateNames(std::string_view localeIdentifier) {
  icu::Locale locale(std::string(localeIdentifier).c_str());
  icu::Locale likely(locale);
  UErrorCode status = U_ZERO_ERROR;
  // Fills in the usual script and region: a bare "pt" becomes pt-Latn-BR, so "pt-BR.json" is tried
  // before "pt.json". If ICU fails, the identifier is used as given.
  likely.addLikelySubtags(status);
  if (U_FAILURE(status) || likely.isBogus()) likely = locale;
  std::string language = likely.getLanguage();
  std::string script = likely.getScript();
  std::string region = likely.getCountry();
  std::vector<std::string> names;
  // With no language there are no candidates, and localization() goes straight to its English
  // fallback.
  if (language.empty()) return names;
  if (!script.empty() && !region.empty()) names.push_back(language + "-" + script + "-" + region);
  if (!script.empty()) names.push_back(language + "-" + script);
  if (!region.empty()) names.push_back(language + "-" + region);
  names.push_back(language);
  for (std::string& name : names) name = canonicalName(name);
  return names;
}

}  // namespace

ResourceBundle::ResourceBundle(std::filesystem::path path, std::vector<std::string> localizations)
    : path_(std::move(path)), localizations_(std::move(localizations)) {}

std::shared_ptr<const ResourceBundle> ResourceBundle::open(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::directory_iterator entries(path, error);
  if (error) return nullptr;
  std::vector<std::string> localizations;
  // A failure midway ends the listing without throwing; the names found so far are kept.
  for (auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(error)) {
    if (error) break;
    const std::filesystem::path& file = entries->path();
    if (file.extension() == kTableExtension && !file.stem().empty()) localizations.push_back(file.stem().string());
  }
  // Directory order is unspecified. Sorting fixes which of two equivalent names wins: "pt-BR"
  // comes before "pt_BR".
  std::sort(localizations.begin(), localizations.end());
  return std::shared_ptr<const ResourceBundle>(new ResourceBundle(path, std::move(localizations)));
}

std::optional<std::string> ResourceBundle::localization(std::string_view localeIdentifier) const {
  auto find = [&](std::string_view canonical) -> std::optional<std::string> {
    for (const std::string& name : localizations_) {
      // Returns the name as spelled on disk, because table() builds the file name from it.
      if (canonicalName(name) == canonical) return name;
    }
    return std::nullopt;
  };
  for (const std::string& candidate : candidateNames(localeIdentifier)) {
    if (auto found = find(candidate)) return found;
  }
  return find(kKeyLanguage);
}

const ResourceBundle::Table* ResourceBundle::table(std::string_view localeIdentifier) const {
  // Held during the file read too, so threads asking at once parse a table only once.
  std::lock_guard lock(mutex_);
  if (auto found = resolved_.find(localeIdentifier); found != resolved_.end()) return found->second;

  const Table* result = nullptr;
  if (std::optional<std::string> name = localization(localeIdentifier)) {
    // Locales share tables by localization: with only "en.json" present, "en_US" and "en_GB" both
    // use slot "en".
    std::unique_ptr<Table>& slot = tables_[*name];
    if (!slot) {
      slot = std::make_unique<Table>();
      // A table that cannot be read (or is no regular file, or is past any real table's
      // size) is an empty one: its keys show their English text.
      std::string text;
      try {
        text = readFile(path_ / (*name + std::string(kTableExtension)), 8u << 20);
      } catch (const std::filesystem::filesystem_error&) {
      }
      // Empty or malformed text gives a discarded value, not an object, so the slot stays empty
      // and the file is not read again.
      nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
      if (json.is_object()) {
        for (const auto& [key, value] : json.items()) {
          if (value.is_string()) slot->emplace(key, value.get<std::string>());
        }
      }
    }
    result = slot.get();
  }
  // A null result is remembered as well, so a locale without a table is not matched again.
  resolved_.emplace(std::string(localeIdentifier), result);
  return result;
}

std::optional<std::string> ResourceBundle::localizedString(std::string_view key,
                                                           std::string_view localeIdentifier) const {
  const Table* strings = table(localeIdentifier);
  if (!strings) return std::nullopt;
  // Read without the lock: a table is complete before table() returns it and is not changed
  // afterwards.
  auto found = strings->find(key);
  if (found == strings->end()) return std::nullopt;
  return found->second;
}

}  // namespace vorn
