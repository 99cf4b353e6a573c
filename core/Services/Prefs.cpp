/*
 * Reads typed settings from one replaceable user-defaults store and keeps the search history there
 * as a JSON list of texts. Readers fetch the raw value through defaults(), check its kind and fall
 * back when it does not fit. The history operations load the whole list, change it in memory and
 * write it back, comparing entries by a folded key rather than by their bytes.
 */
#include "Services/Prefs.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <mutex>

#include "Infra/Text/TextTrimming.hpp"
#include "Infra/Text/Unicode.hpp"
#include "Platform/ProcessInfo.hpp"
#include "Platform/UserDirectories.hpp"

namespace vorn::Prefs {

namespace {

// Guards the pointer below, not the settings inside the store it points to.
std::mutex storeMutex;
std::shared_ptr<UserDefaults> store;  // null: the standard store

std::shared_ptr<UserDefaults> standardStore() {
  // The deleter does nothing because the standard store is not owned here; the shared pointer only
  // gives it the same type as a replacement.
  static const std::shared_ptr<UserDefaults> standard(&UserDefaults::standard(), [](UserDefaults*) {});
  return standard;
}

// The form under which two texts compare equal when they differ only in letter case or
// in canonically equivalent spellings: NFD(casefold(NFD(text))). Text that is not valid
// UTF-8 is its own key, so it matches only the same bytes.
std::string caselessKey(std::string_view text) {
  // The byte 0xFF never occurs in valid UTF-8, so a key made here cannot equal the key of a valid
  // text.
  if (!Unicode::isValidUTF8(text)) return std::string(1, '\xFF').append(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Folding can leave text that is no longer in NFD, hence the second normalization below.
  icu::UnicodeString folded = nfd->normalize(unicode, status).foldCase();
  icu::UnicodeString key = nfd->normalize(folded, status);
  std::string out;
  key.toUTF8String(out);
  return out;
}

void storeHistory(const std::vector<std::string>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& entry : entries) list.push_back(entry);
  defaults()->set(Keys::searchHistory, std::move(list));
}

}  // namespace

std::shared_ptr<UserDefaults> defaults() {
  std::lock_guard lock(storeMutex);
  // The caller gets a shared pointer, so the store it uses stays alive even if another thread
  // replaces it meanwhile.
  return store ? store : standardStore();
}

std::shared_ptr<UserDefaults> replaceDefaults(std::shared_ptr<UserDefaults> replacement) {
  std::lock_guard lock(storeMutex);
  std::shared_ptr<UserDefaults> previous = store ? store : standardStore();
  // The standard store is kept as null, so handing back a pointer that replaceDefaults returned
  // earlier restores the initial state exactly.
  store = replacement == standardStore() ? nullptr : std::move(replacement);
  return previous;
}

bool boolean(std::string_view key, bool fallback) {
  auto value = defaults()->object(key);
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

std::optional<std::string> text(std::string_view key) {
  auto value = defaults()->object(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

ExportOptions exportDefaults() {
  return ExportOptions{
      .format = rawValue(Keys::exportFormat, ExportFormat::markdown),
      .includeSummary = boolean(Keys::exportIncludeSummary, true),
      .includeTranscript = boolean(Keys::exportIncludeTranscript, true),
      .includeTimestamps = boolean(Keys::exportIncludeTimestamps, true),
      .includeSpeakers = boolean(Keys::exportIncludeSpeakers, true),
  };
}

std::string exportFilenameTemplate() {
  auto stored = text(Keys::exportFilenameTemplate);
  return stored && !stored->empty() ? *stored : "{date} {title}";
}

std::filesystem::path exportDirectory() {
  // An empty stored path counts as not set, so clearing the setting brings the Downloads folder
  // back.
  if (auto stored = text(Keys::exportDirectory); stored && !stored->empty()) return *stored;
  const ProcessInfo& process = ProcessInfo::current();
  if (auto downloads = userDownloadsDirectory(process)) return *downloads;
  return process.homeDirectory() / "Downloads";
}

std::vector<std::string> searchHistory() {
  auto value = defaults()->object(Keys::searchHistory);
  if (!value || !value->is_array()) return {};
  std::vector<std::string> entries;
  entries.reserve(value->size());
  for (const auto& entry : *value) {
    // One entry of another kind makes the whole list count as empty, and the next rememberSearch
    // then overwrites it.
    if (!entry.is_string()) return {};
    entries.push_back(entry.get<std::string>());
  }
  return entries;
}

void rememberSearch(std::string_view text) {
  const std::string_view query = detail::trimmed(text, detail::TrimSet::blanksAndLineBreaks);
  if (query.empty()) return;
  const std::string key = caselessKey(query);
  std::vector<std::string> entries = searchHistory();
  // The old entry goes before the new one is inserted, so the latest spelling wins: with "Budget"
  // and "plan" stored, searching " budget " gives "budget", "plan".
  std::erase_if(entries, [&](const std::string& entry) { return caselessKey(entry) == key; });
  entries.insert(entries.begin(), std::string(query));
  // A new text on top of 8 stored ones makes 9, and the last, oldest one is cut.
  if (entries.size() > searchHistoryLimit) entries.resize(searchHistoryLimit);
  storeHistory(entries);
}

void forgetSearch(std::string_view text) {
  const std::string key = caselessKey(text);
  std::vector<std::string> entries = searchHistory();
  std::erase_if(entries, [&](const std::string& entry) { return caselessKey(entry) == key; });
  if (entries.empty()) {
    defaults()->remove(Keys::searchHistory);
  } else {
    storeHistory(entries);
  }
}

void clearSearchHistory() { defaults()->remove(Keys::searchHistory); }

}  // namespace vorn::Prefs
