#include "Stores/SummaryStore.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "Infra/JSON/JSONDecodingError.hpp"
#include "Infra/JSON/JsonWriter.hpp"
#include "Infra/JSON/JsonCoding.hpp"
#include "Infra/JSON/JsonReader.hpp"

namespace vorn {

std::shared_ptr<SummaryStore> SummaryStore::make(std::shared_ptr<UserDefaults> defaults, KeychainStore keychain,
                                                 std::optional<HTTPSessionConfiguration> sessionConfiguration) {
  return std::make_shared<SummaryStore>(Passkey(), std::move(defaults), std::move(keychain),
                                        std::move(sessionConfiguration));
}

SummaryStore::SummaryStore(Passkey, std::shared_ptr<UserDefaults> defaults, KeychainStore keychain,
                           std::optional<HTTPSessionConfiguration> sessionConfiguration)
    : defaults_(std::move(defaults)),
      keychain_(std::move(keychain)),
      sessionConfiguration_(std::move(sessionConfiguration)) {
  // The stored language is taken as it is, without writing it back.
  if (auto stored = defaults_->object(summaryLanguageKey); stored && stored->is_string()) {
    outputLanguage.set(stored->get<std::string>());
  }
  loadProfiles();
  if (auto stored = defaults_->object(ProviderProfileKeys::defaultProviderID); stored && stored->is_string()) {
    // Writes the id back in its canonical upper-case form; text that is no UUID stays.
    if (auto id = UUID::parse(stored->get<std::string>())) setDefaultProfileID(*id);
  }
}

void SummaryStore::loadProfiles() {
  const std::optional<std::string> data = defaults_->data(ProviderProfileKeys::profiles);
  if (!data) return;
  // The strict parse bounds the nesting first, so no element is too deep to write back.
  try {
    const JsonDocument document = JsonDocument::parse(*data);
    document.root().arraySize();
  } catch (const JSONDecodingError&) {
    return;  // no list at all: ignored, and the next save replaces it
  }
  const auto elements = nlohmann::ordered_json::parse(*data, nullptr, false);
  if (!elements.is_array()) return;
  // One unreadable element must not cost the others: each is read on its own, and those
  // that do not read are kept to be written back.
  std::vector<ProviderProfile> readable;
  for (const auto& element : elements) {
    std::string text = element.dump();
    try {
      readable.push_back(decodeJSON<ProviderProfile>(text));
    } catch (const JSONDecodingError&) {
      unreadableProfiles_.push_back(std::move(text));
    }
  }
  profiles.set(std::move(readable));
}

void SummaryStore::persistProfiles() {
  std::string bytes;
  try {
    bytes = encodeJSON(profiles.value());
  } catch (const JSONEncodingError&) {
    defaults_->remove(ProviderProfileKeys::profiles);
    return;
  }
  if (!unreadableProfiles_.empty()) {
    bytes.pop_back();  // the closing "]"
    for (const std::string& element : unreadableProfiles_) {
      if (bytes.size() > 1) bytes.push_back(',');
      bytes += element;
    }
    bytes.push_back(']');
  }
  defaults_->setData(ProviderProfileKeys::profiles, bytes);
}

void SummaryStore::setDefaultProfileID(std::optional<UUID> id) {
  defaultProfileID.set(id);
  if (id) {
    defaults_->set(ProviderProfileKeys::defaultProviderID, id->uuidString());
  } else {
    defaults_->remove(ProviderProfileKeys::defaultProviderID);
  }
}

void SummaryStore::setOutputLanguage(std::string language) {
  outputLanguage.set(language);
  defaults_->set(summaryLanguageKey, std::move(language));
}

std::optional<ProviderProfile> SummaryStore::defaultProfile() const {
  const auto& list = profiles.value();
  if (const auto& id = defaultProfileID.value()) {
    auto found = std::find_if(list.begin(), list.end(), [&](const ProviderProfile& p) { return p.id == *id; });
    if (found != list.end()) return *found;
  }
  if (list.empty()) return std::nullopt;
  return list.front();
}

void SummaryStore::saveProfile(const ProviderProfile& profile, std::string_view apiKey) {
  // The key first: a profile the store lists always has its key.
  keychain_.set(apiKey, profile.id.uuidString());
  profiles.update([&](std::vector<ProviderProfile>& list) {
    auto found = std::find_if(list.begin(), list.end(), [&](const ProviderProfile& p) { return p.id == profile.id; });
    if (found != list.end()) {
      *found = profile;
    } else {
      list.push_back(profile);
    }
  });
  if (!defaultProfileID.value()) setDefaultProfileID(profile.id);
  persistProfiles();
}

void SummaryStore::removeProfile(const UUID& id) {
  keychain_.delete_(id.uuidString());
  profiles.update([&](std::vector<ProviderProfile>& list) {
    std::erase_if(list, [&](const ProviderProfile& p) { return p.id == id; });
  });
  if (defaultProfileID.value() == id) {
    const auto& list = profiles.value();
    setDefaultProfileID(list.empty() ? std::nullopt : std::optional<UUID>(list.front().id));
  }
  persistProfiles();
}

std::optional<std::string> SummaryStore::apiKey(const UUID& id) const { return keychain_.get(id.uuidString()); }

}  // namespace vorn
