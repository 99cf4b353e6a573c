// One contract for every UserDefaults: the file-backed store and the in-memory fake must
// behave alike, so tests that use the fake say something about the real store.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "Platform/Fake/FakeUserDefaults.hpp"
#include "Platform/Linux/FileUserDefaults.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

// Runs one set of typed tests against two UserDefaults, the in-memory fake and the file-backed
// store, so that a difference between them fails a test. Each maker hands out its store through
// make(), and the tests use nothing but the UserDefaults interface. They cover missing, replaced
// and removed keys, JSON values of different kinds and the form in which raw bytes are kept.
struct FakeStore {
  std::unique_ptr<UserDefaults> make() { return std::make_unique<FakeUserDefaults>(); }
};

struct FileStore {
  // Belongs to the maker, which the fixture holds, so the folder outlives the store made in it. It
  // starts empty: neither the vorn folder nor the file exists when make is called.
  testing::TempFolder folder;
  std::unique_ptr<UserDefaults> make() {
    return std::make_unique<FileUserDefaults>(folder.path() / "vorn" / "defaults.json");
  }
};

template <class Maker>
class UserDefaultsContract : public ::testing::Test {
 protected:
  Maker maker;
};

using Stores = ::testing::Types<FakeStore, FileStore>;
TYPED_TEST_SUITE(UserDefaultsContract, Stores);

TYPED_TEST(UserDefaultsContract, MissingKeyIsNone) {
  auto store = this->maker.make();
  EXPECT_EQ(store->object("vorn.nothing"), std::nullopt);
}

TYPED_TEST(UserDefaultsContract, SetReplacesAndRemoveForgets) {
  auto store = this->maker.make();
  store->set("vorn.a", true);
  store->set("vorn.b", nlohmann::json::array({"x", "y"}));
  store->set("vorn.a", "text");
  EXPECT_EQ(store->object("vorn.a"), nlohmann::json("text"));
  EXPECT_EQ(store->object("vorn.b"), nlohmann::json::array({"x", "y"}));

  store->remove("vorn.a");
  store->remove("vorn.never-there");
  EXPECT_EQ(store->object("vorn.a"), std::nullopt);
  EXPECT_EQ(store->object("vorn.b"), nlohmann::json::array({"x", "y"}));
}

TYPED_TEST(UserDefaultsContract, KeepsEveryJsonKind) {
  auto store = this->maker.make();
  const nlohmann::json values[] = {nullptr, false, 0, -7, 2.5, "", "naïve 日本", nlohmann::json::array(),
                                   nlohmann::json::object({{"k", 1}})};
  for (const auto& value : values) {
    // One key takes all the values in turn, so each also replaces one of another kind. The leading
    // null is kept as a value: the key reads back as JSON null, not as missing.
    store->set("vorn.value", value);
    EXPECT_EQ(store->object("vorn.value"), value) << value.dump();
  }
}

TYPED_TEST(UserDefaultsContract, KeepsBytesAsDataValues) {
  auto store = this->maker.make();
  // The length is given because the first byte is null. In base64 the bytes 00 ff 7b become AP97,
  // and the tenth byte, a line feed left over alone, becomes Cg==.
  const std::string bytes("\x00\xFF{\"a\":1}\n", 10);
  store->setData("vorn.blob", bytes);
  EXPECT_EQ(store->object("vorn.blob"), (nlohmann::json{{"$data", "AP97ImEiOjF9Cg=="}}));
  EXPECT_EQ(store->data("vorn.blob"), bytes);
  store->setData("vorn.empty", "");
  EXPECT_EQ(store->data("vorn.empty"), "");

  // Anything that is not exactly that form is no data value.
  const nlohmann::json others[] = {"AP97ImEiOjF9Cg==",
                                   nlohmann::json{{"$data", "AP97ImEiOjF9Cg"}},
                                   nlohmann::json{{"$data", "AP97 ImEi"}},
                                   nlohmann::json{{"$data", 5}},
                                   nlohmann::json{{"$data", "AAAA"}, {"other", 1}},
                                   nlohmann::json{{"data", "AAAA"}},
                                   nlohmann::json::array({"AAAA"}),
                                   nullptr};
  // The form is matched strictly and not repaired: missing padding, a space, a number, a second
  // member or another name each make data() answer nullopt, though the value itself was stored.
  for (const auto& value : others) {
    store->set("vorn.blob", value);
    EXPECT_EQ(store->data("vorn.blob"), std::nullopt) << value.dump();
  }
  EXPECT_EQ(store->data("vorn.missing"), std::nullopt);
}

}  // namespace
}  // namespace vorn
