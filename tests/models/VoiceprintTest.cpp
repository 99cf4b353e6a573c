/*
 * Tests loading a voiceprint store from disk and the JSON form it uses. The JSON helpers nest:
 * sampleJSON fits into voiceprintJSON, which fits into storeJSON, and the fixture writes the
 * result into a temporary folder for VoiceprintStoreFile::load. Loading is all or nothing: a wrong
 * space or one bad entry yields no list at all, which is distinct from a list with no entries. The
 * tests without the fixture work on values and text in memory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Models/VoiceprintStoreFile.hpp"
#include "ModelFixtures.hpp"

namespace vorn {
namespace {

using testing::uuid;
using testing::uuidText;

namespace fs = std::filesystem;

// A private folder for the files one test writes, removed afterwards.
class VoiceprintFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random id in the name keeps test runs that overlap on one machine from sharing or
    // deleting each other's files.
    folder_ = fs::temp_directory_path() /
              ("vorn-voiceprints-" + UUID::random().uuidString());
    fs::create_directories(folder_);
  }
  // The framework also calls this after a failed ASSERT, so the folder goes away when a test stops
  // early.
  void TearDown() override { fs::remove_all(folder_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path file = folder_ / name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // before the path is returned. Opening it truncates, which lets a table reuse one name; binary
    // mode prevents newline translation.
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

  fs::path folder_;
};

// All three arguments are raw JSON: createdAt and source need their own quotes when they are text,
// and extra must begin with a comma because it is pasted after the last member.
std::string voiceprintJSON(const std::string& extra = "", const std::string& createdAt = "0",
                           const std::string& source = R"("reading")") {
  return R"({"id":")" + uuidText(1) + R"(","name":"Ana","colorIndex":2,"source":)" + source +
         R"(,"embedding":[0.5,-1,3],"sampleCount":1,"sampleClips":["a.caf"],"createdAt":)" + createdAt + extra + "}";
}

// Builds a sample and leaves out the member whose key is passed in, so "label" gives an otherwise
// complete sample without its label.
std::string sampleJSON(const std::string& without = "") {
  std::string json = "{";
  const std::pair<const char*, std::string> members[] = {
      {"id", "\"" + uuidText(2) + "\""}, {"source", R"("meeting")"}, {"clip", R"("s.caf")"},
      {"embedding", "[1]"},              {"createdAt", "12.5"},      {"durationMs", "3000"},
      {"label", R"("")"}};
  for (const auto& [key, value] : members) {
    if (key == without) continue;
    // A length above 1 means a member already follows the opening brace. Testing the loop position
    // instead would leave a stray comma when the first member is skipped.
    if (json.size() > 1) json += ",";
    json += "\"" + std::string(key) + "\":" + value;
  }
  return json + "}";
}

// Adds the quotes around space itself, but takes voiceprints as a finished JSON array.
std::string storeJSON(const std::string& space, const std::string& voiceprints) {
  return R"({"space":")" + space + R"(","voiceprints":)" + voiceprints + "}";
}

TEST_F(VoiceprintFileTest, LoadsOnlyAReadableFileOfTheExpectedSpace) {
  const std::string current(VoiceprintStoreFile::currentSpace);
  struct Row {
    const char* name;
    std::string bytes;
    std::string space;
    std::optional<std::size_t> count;  // none: the load yields none
  };
  // A count of 0 and no count differ: an empty voiceprints array loads as an empty list, while an
  // unreadable file loads as none. The space must match exactly, including case. The 100000 open
  // brackets must also end in none, so parsing can't be allowed to exhaust the stack.
  const Row rows[] = {
      {"current space", storeJSON(current, "[" + voiceprintJSON() + "]"), current, 1},
      {"current space, no voiceprints", storeJSON(current, "[]"), current, 0},
      {"mock space read as current", storeJSON("mock-basis", "[" + voiceprintJSON() + "]"), current, std::nullopt},
      {"mock space read as mock", storeJSON("mock-basis", "[" + voiceprintJSON() + "]"), "mock-basis", 1},
      {"space differs in case", storeJSON("RDM2_B6_CNC_LM", "[]"), current, std::nullopt},
      {"empty file", "", current, std::nullopt},
      {"top-level array", "[]", current, std::nullopt},
      {"no space", R"({"voiceprints":[]})", current, std::nullopt},
      {"no voiceprints", R"({"space":"rdm2_b6_cnc_lm"})", current, std::nullopt},
      {"ISO createdAt", storeJSON(current, "[" + voiceprintJSON("", R"("2025-03-01T08:30:00Z")") + "]"), current,
       std::nullopt},
      {"source in another case", storeJSON(current, "[" + voiceprintJSON("", "0", R"("Reading")") + "]"), current,
       std::nullopt},
      {"unknown source", storeJSON(current, "[" + voiceprintJSON("", "0", R"("enrolled")") + "]"), current,
       std::nullopt},
      {"sample without label", storeJSON(current, "[" + voiceprintJSON(R"(,"samples":[)" + sampleJSON("label") + "]") + "]"),
       current, std::nullopt},
      {"sample complete", storeJSON(current, "[" + voiceprintJSON(R"(,"samples":[)" + sampleJSON() + "]") + "]"),
       current, 1},
      {"one bad voiceprint among good ones",
       storeJSON(current, "[" + voiceprintJSON() + "," + voiceprintJSON(R"(,"name":null)") + "]"), current,
       std::nullopt},
      {"truncated", storeJSON(current, "[").substr(0, 30), current, std::nullopt},
      {"deep nesting", std::string(100000, '['), current, std::nullopt},
  };
  for (const Row& row : rows) {
    const auto loaded = VoiceprintStoreFile::load(write("store.json", row.bytes), row.space);
    // Has to hold before the count is read, since row.count is dereferenced whenever something was
    // loaded.
    ASSERT_EQ(loaded.has_value(), row.count.has_value()) << row.name;
    if (loaded) {
      EXPECT_EQ(loaded->size(), *row.count) << row.name;
    }
  }
  EXPECT_EQ(VoiceprintStoreFile::load(folder_ / "missing.json", current), std::nullopt);
  // A folder in place of a file is reported as none, like a missing file, and not by an exception.
  EXPECT_EQ(VoiceprintStoreFile::load(folder_, current), std::nullopt);
}

TEST_F(VoiceprintFileTest, ReadsDatesAsSecondsSinceTwoThousandOne) {
  const std::string current(VoiceprintStoreFile::currentSpace);
  // Three entries cover the optional members: filled in, null, and an empty samples list.
  const auto loaded = VoiceprintStoreFile::load(
      write("store.json", storeJSON(current, "[" + voiceprintJSON(R"(,"lastRecognizedAt":-1.5,"samples":[)" +
                                                                  sampleJSON() + "]") +
                                                 "," + voiceprintJSON(R"(,"lastRecognizedAt":null,"samples":null)") +
                                                 "," + voiceprintJSON(R"(,"samples":[])") + "]")),
      current);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 3u);
  const Voiceprint& first = (*loaded)[0];
  EXPECT_EQ(first.createdAt, Date{0});
  EXPECT_EQ(first.createdAt.timeIntervalSince1970(), 978307200.0);  // 2001-01-01T00:00:00Z
  EXPECT_EQ(first.lastRecognizedAt, Date{-1.5});
  // 0.5, -1 and 3 are exact in binary, so comparing floats for equality is reliable here.
  EXPECT_EQ(first.embedding, (std::vector<float>{0.5f, -1.0f, 3.0f}));
  ASSERT_TRUE(first.samples.has_value());
  EXPECT_EQ(first.samples->at(0), (Voiceprint::Sample{uuid(2), Voiceprint::Source::meeting, "s.caf", {1.0f},
                                                      Date{12.5}, 3000, ""}));
  EXPECT_EQ((*loaded)[1].lastRecognizedAt, std::nullopt);
  EXPECT_EQ((*loaded)[1].samples, std::nullopt);
  // An empty array is a present value, unlike the null of the entry before it.
  EXPECT_EQ((*loaded)[2].samples, std::vector<Voiceprint::Sample>{});
  EXPECT_NE((*loaded)[1], (*loaded)[2]);  // no samples differs from an empty list
}

TEST(Voiceprint, RoundTripsThroughTheFileForm) {
  const Voiceprint voiceprint{
      .id = uuid(1),
      .name = "Ana",
      .colorIndex = 2,
      .source = Voiceprint::Source::imported,
      .embedding = {0.1f, -0.333333343f, 1e-8f, 3.4e38f},
      .sampleCount = 2,
      .sampleClips = {"a.caf", "b.caf"},
      .createdAt = Date{762510600.123},
      .lastRecognizedAt = Date{-3},
      .samples = std::vector<Voiceprint::Sample>{
          {uuid(2), Voiceprint::Source::reading, "a.caf", {0.25f}, Date{1}, 1500, "first"}},
  };
  const VoiceprintStoreFile file{"mock-basis", {voiceprint}};
  const std::string json = encodeJSON(file);
  const auto decoded = decodeJSON<VoiceprintStoreFile>(json);
  EXPECT_EQ(decoded.space, "mock-basis");
  EXPECT_EQ(decoded.voiceprints, file.voiceprints);
  // Each float is written with just enough digits to read back as the same 32-bit value: 0.1 and
  // not 0.100000001, and -0.33333334 for -0.333333343.
  EXPECT_NE(json.find(R"("embedding":[0.1,-0.33333334,1e-08,3.4e+38])"), std::string::npos) << json;

  Voiceprint bare = voiceprint;
  bare.lastRecognizedAt = std::nullopt;
  bare.samples = std::nullopt;
  const std::string bareJSON = encodeJSON(bare);
  EXPECT_EQ(bareJSON.find("lastRecognizedAt"), std::string::npos);
  // The search can't be misled by sampleCount or sampleClips, as neither contains "samples".
  EXPECT_EQ(bareJSON.find("samples"), std::string::npos);
  EXPECT_EQ(decodeJSON<Voiceprint>(bareJSON), bare);

  Voiceprint nonFinite = voiceprint;
  // JSON has no way to write NaN, so encoding must throw instead of producing text that no reader
  // accepts.
  nonFinite.embedding[1] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THROW(encodeJSON(nonFinite), JSONEncodingError);
}

// Matching is exact: "Meeting" gives none, so a store holding such a source is refused as a whole.
// The display names are separate texts and play no part in decoding.
TEST(Voiceprint, SourceAcceptsOnlyItsRawValues) {
  struct Row {
    const char* text;
    std::optional<Voiceprint::Source> expected;
  };
  const Row rows[] = {{"reading", Voiceprint::Source::reading},
                      {"meeting", Voiceprint::Source::meeting},
                      {"imported", Voiceprint::Source::imported},
                      {"Meeting", std::nullopt},
                      {"", std::nullopt}};
  for (const Row& row : rows) {
    EXPECT_EQ(fromRawValue<Voiceprint::Source>(row.text), row.expected) << row.text;
  }
  EXPECT_EQ(displayName(Voiceprint::Source::reading), "Enrolled by reading");
  EXPECT_EQ(displayName(Voiceprint::Source::imported), "From imported audio");
  // An embedding entry too large for a 32-bit float fails the value.
  EXPECT_NE(testing::decodingFailure<std::vector<float>>("[1e39]"), "");
}

}  // namespace
}  // namespace vorn
