// The summary store's settings: provider profiles, their keys, the default profile and the
// output language, read once from the user defaults and written back on every change.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Infra/Base64.hpp"
#include "Platform/Fake/FakeProcessInfo.hpp"
#include "Platform/Fake/FakeSecretStore.hpp"
#include "Platform/Fake/FakeUserDefaults.hpp"
#include "Platform/Linux/FileSecretStore.hpp"
#include "Platform/Linux/FileUserDefaults.hpp"
#include "Stores/SummaryStore.hpp"
#include "support/Files.hpp"
#include "support/FixedUUID.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

using testing::uuid;

// The fake store, counting the writes of each key.
class CountingDefaults final : public UserDefaults {
 public:
  // Reads pass through uncounted, so `writes` tells what the store changed and not what it looked
  // at. A removal counts as a write of its key.
  std::optional<nlohmann::json> object(std::string_view key) const override { return values.object(key); }
  void set(std::string_view key, nlohmann::json value) override {
    ++writes[std::string(key)];
    values.set(key, std::move(value));
  }
  void remove(std::string_view key) override {
    ++writes[std::string(key)];
    values.remove(key);
  }
  // Tests seed and inspect settings through this member when the access must not appear in
  // `writes`.
  FakeUserDefaults values;
  // Looking a key up with `[]` adds a zero entry, so a check that the map is empty has to come
  // before any such lookup.
  std::map<std::string, int> writes;
};

// Profiles made here differ by id alone unless a name is given, so the list comparisons below turn
// on identity and order.
ProviderProfile profile(unsigned n, std::string name = "p") {
  return ProviderProfile{.id = uuid(n), .name = std::move(name), .baseURL = "https://x/v1", .model = "m"};
}

// Saved lists are compared with this as text, so member order and spacing matter. With the default
// kind it reads back as equal to `profile(n)`; the kind "other" makes an element the store cannot
// read.
std::string profileJSON(unsigned n, std::string_view kind = "openai-chat") {
  return R"({"id":")" + uuid(n).uuidString() + R"(","name":"p","kind":")" + std::string(kind) +
         R"(","baseURL":"https://x/v1","model":"m"})";
}

// Calling `make()` again stands for a relaunch: the new store shares the defaults and secrets but
// none of the earlier store's memory.
class SummaryStoreProfiles : public ::testing::Test {
 protected:
  std::shared_ptr<SummaryStore> make() { return SummaryStore::make(defaults, KeychainStore("vorn.test")); }
  void storeProfiles(const std::string& json) { defaults->setData(ProviderProfileKeys::profiles, json); }
  // "(none)" keeps a key that was never written apart from a stored empty list, "[]".
  std::string storedProfiles() const { return defaults->data(ProviderProfileKeys::profiles).value_or("(none)"); }
  std::optional<nlohmann::json> storedDefault() const {
    return defaults->object(ProviderProfileKeys::defaultProviderID);
  }

  // Declared before the scope that refers to it, and so destroyed after it.
  FakeSecretStore secrets;
  ScopedSecretStore scopedSecrets{secrets};
  std::shared_ptr<CountingDefaults> defaults = std::make_shared<CountingDefaults>();
};

TEST_F(SummaryStoreProfiles, FirstLaunchWritesNothing) {
  auto store = make();
  EXPECT_TRUE(store->profiles.value().empty());
  EXPECT_EQ(store->defaultProfileID.value(), std::nullopt);
  EXPECT_EQ(store->outputLanguage.value(), "ui");
  EXPECT_FALSE(store->hasProvider());
  EXPECT_EQ(store->defaultProfile(), std::nullopt);
  EXPECT_TRUE(defaults->writes.empty());
}

TEST_F(SummaryStoreProfiles, ReadsTheStoredSettings) {
  storeProfiles("[" + profileJSON(1) + "," + profileJSON(2) + "]");
  // Lower case on purpose: it parses to the same UUID as the upper-case text below, so the
  // write-back seen after loading can only be a change of spelling.
  defaults->values.set(ProviderProfileKeys::defaultProviderID, "abcdef01-0000-4000-8000-00000000000a");
  const UUID stored = *UUID::parse("ABCDEF01-0000-4000-8000-00000000000A");
  defaults->values.set(SummaryStore::summaryLanguageKey, "fr");
  auto store = make();
  EXPECT_EQ(store->profiles.value(), (std::vector<ProviderProfile>{profile(1), profile(2)}));
  EXPECT_EQ(store->defaultProfileID.value(), stored);
  EXPECT_EQ(storedDefault(), "ABCDEF01-0000-4000-8000-00000000000A") << "written back in upper case";
  EXPECT_EQ(store->outputLanguage.value(), "fr");
  // The language was seeded through `values`, so a count of 0 shows that loading did not write it
  // back.
  EXPECT_EQ(defaults->writes[std::string(SummaryStore::summaryLanguageKey)], 0);
  // The default names no profile: the first one stands in, and stays the default's stand-in.
  EXPECT_EQ(store->defaultProfile(), profile(1));
  EXPECT_TRUE(store->hasProvider());
  // A default id is already set, even though no profile has it, so this save does not claim the
  // default as a first save otherwise does.
  store->saveProfile(profile(3), "k3");
  EXPECT_EQ(store->defaultProfileID.value(), stored);
}

TEST_F(SummaryStoreProfiles, DefaultIDThatIsNoUUIDStaysStored) {
  defaults->values.set(ProviderProfileKeys::defaultProviderID, "not a uuid");
  auto store = make();
  EXPECT_EQ(store->defaultProfileID.value(), std::nullopt);
  EXPECT_EQ(storedDefault(), "not a uuid");
}

// One unreadable element costs only itself: the others are listed, and it is written back
// after them, unchanged, by every save.
TEST_F(SummaryStoreProfiles, KeepsAnUnreadableElement) {
  const std::string other = R"({"id":"x","name":"Ω","kind":"other","extra":[1,{"b":2}]})";
  // The unreadable element sits between two good ones, so the save has to move it: stored order 1,
  // other, 2 becomes 1, 2, 3, other.
  storeProfiles("[" + profileJSON(1) + "," + other + "," + profileJSON(2) + "]");
  auto store = make();
  EXPECT_EQ(store->profiles.value(), (std::vector<ProviderProfile>{profile(1), profile(2)}));

  store->saveProfile(profile(3), "k");
  EXPECT_EQ(storedProfiles(), "[" + profileJSON(1) + "," + profileJSON(2) + "," + profileJSON(3) + "," + other + "]");
  store->removeProfile(uuid(1));
  store->removeProfile(uuid(2));
  store->removeProfile(uuid(3));
  // With the last profile gone the list still holds the element, and a new store reads it as no
  // profiles at all.
  EXPECT_EQ(storedProfiles(), "[" + other + "]");
  EXPECT_TRUE(make()->profiles.value().empty());
}

TEST_F(SummaryStoreProfiles, IgnoresAValueThatIsNoList) {
  // The last value is balanced brackets 600 levels deep. It is treated like the broken texts: the
  // save below replaces it whole instead of carrying it along as an unreadable element.
  const std::vector<std::string> values{"{\"id\":1}", "not json", "[[[[", std::string(600, '[') + std::string(600, ']')};
  for (const std::string& stored : values) {
    storeProfiles(stored);
    auto store = make();
    EXPECT_TRUE(store->profiles.value().empty()) << stored;
    EXPECT_EQ(storedProfiles(), stored) << "left in place";
    store->saveProfile(profile(1), "k");
    EXPECT_EQ(storedProfiles(), "[" + profileJSON(1) + "]") << stored;
    // The save made profile 1 the default; removing that lets the next value start without one.
    defaults->values.remove(ProviderProfileKeys::defaultProviderID);
  }
  defaults->values.set(ProviderProfileKeys::profiles, "[]");  // text, not data
  EXPECT_TRUE(make()->profiles.value().empty());
}

TEST_F(SummaryStoreProfiles, SavesProfilesAndKeys) {
  auto store = make();
  store->saveProfile(profile(1), "first");
  EXPECT_EQ(store->defaultProfileID.value(), uuid(1));
  EXPECT_EQ(storedDefault(), uuid(1).uuidString());
  EXPECT_EQ(storedProfiles(), "[" + profileJSON(1) + "]");
  EXPECT_EQ(store->apiKey(uuid(1)), "first");

  // A second profile does not take the default from the first, and the empty key is stored rather
  // than skipped.
  store->saveProfile(profile(2), "");
  // The id is already listed, so the profile is replaced where it stands: the order stays 1, 2 and
  // the default is untouched.
  store->saveProfile(profile(1, "renamed"), " second ");
  EXPECT_EQ(store->profiles.value(), (std::vector<ProviderProfile>{profile(1, "renamed"), profile(2)}));
  EXPECT_EQ(store->apiKey(uuid(1)), " second ") << "stored as given";
  EXPECT_EQ(store->apiKey(uuid(2)), "") << "an empty key is a key";
  EXPECT_EQ(store->defaultProfileID.value(), uuid(1));
  EXPECT_EQ(store->apiKey(uuid(9)), std::nullopt);

  // Put in behind the store's back: the byte 0xff never occurs in UTF-8, so the key exists but is
  // no text. That raises an error, whereas an absent key gives nullopt.
  secrets.put("vorn.test", uuid(2).uuidString(), "\xff\xfe");
  try {
    store->apiKey(uuid(2));
    ADD_FAILURE() << "no error";
  } catch (const KeychainStore::KeychainError& e) {
    EXPECT_EQ(e.status(), -26275);
  }
}

TEST_F(SummaryStoreProfiles, AKeychainFailureChangesNothing) {
  auto store = make();
  store->saveProfile(profile(1), "k");
  const auto before = defaults->values.snapshot();
  // Both ways of writing a key fail, so the save cannot succeed by falling back from one to the
  // other.
  secrets.failUpdate = -61;
  secrets.failAdd = -61;
  // The exception must leave no trace: a profile listed without its key would look configured and
  // fail at its first run.
  EXPECT_THROW(store->saveProfile(profile(2), "k2"), KeychainStore::KeychainError);
  EXPECT_EQ(store->profiles.value(), std::vector<ProviderProfile>{profile(1)});
  EXPECT_EQ(defaults->values.snapshot(), before);
}

TEST_F(SummaryStoreProfiles, RemovesProfiles) {
  auto store = make();
  for (unsigned n : {1u, 2u, 3u}) store->saveProfile(profile(n), "k");
  store->setDefaultProfileID(uuid(2));
  // Removing the default passes it to the first profile left, here 1 of 1 and 3. The key goes too,
  // which leaves two of the three secrets.
  store->removeProfile(uuid(2));
  EXPECT_EQ(store->profiles.value(), (std::vector<ProviderProfile>{profile(1), profile(3)}));
  EXPECT_EQ(store->defaultProfileID.value(), uuid(1));
  EXPECT_EQ(secrets.count(), 2u);

  const int writes = defaults->writes[std::string(ProviderProfileKeys::profiles)];
  // An unknown id removes nothing, yet the list is written once more and the default stays.
  store->removeProfile(uuid(9));
  EXPECT_EQ(defaults->writes[std::string(ProviderProfileKeys::profiles)], writes + 1) << "written again";
  EXPECT_EQ(store->defaultProfileID.value(), uuid(1));

  store->setDefaultProfileID(uuid(3));
  store->removeProfile(uuid(1));
  EXPECT_EQ(store->defaultProfileID.value(), uuid(3)) << "another default stays";
  store->removeProfile(uuid(3));
  // With no profile left to take over, the default's key is removed from the settings, while the
  // list stays as "[]".
  EXPECT_EQ(store->defaultProfileID.value(), std::nullopt);
  EXPECT_FALSE(defaults->values.contains(ProviderProfileKeys::defaultProviderID));
  EXPECT_EQ(storedProfiles(), "[]");
}

TEST_F(SummaryStoreProfiles, WritesTheLanguageOnEveryAssignment) {
  auto store = make();
  store->setOutputLanguage("zh");
  // The same value again still counts as a write: assignments are not compared with the current
  // value.
  store->setOutputLanguage("zh");
  EXPECT_EQ(defaults->writes[std::string(SummaryStore::summaryLanguageKey)], 2);
  EXPECT_EQ(defaults->values.object(SummaryStore::summaryLanguageKey), "zh");
  EXPECT_EQ(make()->outputLanguage.value(), "zh");
}

// On the real files of a user: the defaults file and the key file under XDG_CONFIG_HOME.
TEST(SummaryStoreFiles, KeepsProfilesAndKeysInTheUsersFiles) {
  testing::TempFolder folder;
  FakeProcessInfo process;
  // Both default paths are derived from this variable, which keeps the test inside the temporary
  // folder.
  process.variables["XDG_CONFIG_HOME"] = (folder / "config").string();
  FileSecretStore secrets(FileSecretStore::defaultFile(process));
  ScopedSecretStore scoped(secrets);
  const auto file = FileUserDefaults::defaultFile(process);
  {
    // The inner scope drops the first store and its defaults, so what `again` reports below has
    // been read from the files.
    auto defaults = std::make_shared<FileUserDefaults>(file);
    // Of a kind the store cannot read, and first in the list; after the save it follows profile 1.
    defaults->setData(ProviderProfileKeys::profiles, "[" + profileJSON(7, "other") + "]");
    auto store = SummaryStore::make(defaults, KeychainStore("vorn"));
    store->saveProfile(profile(1), "sk-1");
    store->setOutputLanguage("en");
  }
  auto again = SummaryStore::make(std::make_shared<FileUserDefaults>(file), KeychainStore("vorn"));
  EXPECT_EQ(again->profiles.value(), std::vector<ProviderProfile>{profile(1)});
  EXPECT_EQ(again->defaultProfileID.value(), uuid(1));
  EXPECT_EQ(again->outputLanguage.value(), "en");
  EXPECT_EQ(again->apiKey(uuid(1)), "sk-1");
  // The raw file shows the two encodings: the list is data, held as Base64 under "$data", and the
  // default id is a plain string.
  const auto stored = nlohmann::json::parse(testing::readFile(file));
  EXPECT_EQ(Base64::decode(stored.at("vorn.providerProfiles").at("$data").get<std::string>()),
            "[" + profileJSON(1) + "," + profileJSON(7, "other") + "]");
  EXPECT_EQ(stored.at("vorn.defaultProviderID"), uuid(1).uuidString());
}

}  // namespace
}  // namespace vorn
