// Archives written to disk, read back by the ZIP readers people use.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "Diagnostics/ZipArchive.hpp"
#include "DiagnosticsFixtures.hpp"
#include "support/ScopedTimeZone.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::hasTool;
using testing::Output;
using testing::run;
using testing::shellQuoted;

// Checks ZIP output by handing a freshly written archive to outside programs. Before a test body
// runs, the fixture writes its sample entries into a temporary folder; the test then runs unzip,
// zipinfo or Python over that file and checks exit status and output, in part against the same
// entries. A missing tool skips its test instead of failing it. The helper here renders bytes as
// lowercase hex, the form Python's bytes.hex() prints, so binary data can be compared through
// JSON.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Reading as unsigned char keeps bytes from 0x80 up from turning negative and indexing before
  // the table: 0xAF gives 10 and 15, so "af".
  for (unsigned char byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

class ZipReaders : public ::testing::Test {
 protected:
  // The zone object lasts only until this returns, so it governs the write and not the readers;
  // ZIP date fields carry no zone.
  void SetUp() override {
    // 17:05:03 in Shanghai, so the fields are local time, not UTC.
    testing::ScopedTimeZone zone("Asia/Shanghai");
    archive_ = folder_ / "Vorn-diagnostics.zip";
    ZipArchive::write(entries_, archive_);
  }

  testing::TempFolder folder_;
  std::vector<ZipArchive::Entry> entries_ = testing::sampleEntries();
  fs::path archive_;
};

TEST_F(ZipReaders, UnzipFindsNoErrors) {
  if (!hasTool("unzip")) GTEST_SKIP() << "unzip is not installed (scripts/install-deps installs it)";
  Output output = run("unzip -t " + shellQuoted(archive_.string()));
  EXPECT_EQ(output.status, 0) << output.text;
  EXPECT_NE(output.text.find("No errors detected"), std::string::npos) << output.text;
}

TEST_F(ZipReaders, ZipinfoSeesUnixRegularFilesStoredOrDeflated) {
  if (!hasTool("zipinfo")) GTEST_SKIP() << "zipinfo is not installed (scripts/install-deps installs unzip)";
  struct Row {
    std::size_t entry;
    const char* method;
  };
  for (const Row& row : {Row{1, "none (stored)"}, Row{2, "deflated"}}) {
    Output output = run("zipinfo -v " + shellQuoted(archive_.string()) + " " + shellQuoted(entries_[row.entry].path));
    SCOPED_TRACE(output.text);
    EXPECT_EQ(output.status, 0);
    // The run of spaces is zipinfo's column padding and has to match exactly.
    EXPECT_NE(output.text.find(std::string("compression method:                             ") + row.method),
              std::string::npos);
    EXPECT_NE(output.text.find("file system or operating system of origin:      Unix"), std::string::npos);
    EXPECT_NE(output.text.find("version of encoding software:                   3.0"), std::string::npos);
    EXPECT_NE(output.text.find("-rw-r--r--"), std::string::npos);
  }
}

TEST_F(ZipReaders, PythonReadsEveryEntryBack) {
  if (!hasTool("python3")) GTEST_SKIP() << "python3 is not installed (scripts/install-deps installs it)";
  const char* script = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(json.dumps({"testzip": z.testzip(), "entries": [
        {"name": i.filename, "flags": i.flag_bits, "system": i.create_system,
         "mode": i.external_attr >> 16, "date_time": list(i.date_time), "data": z.read(i).hex()}
        for i in z.infolist()]}))
)";
  Output output = run("python3 -c " + shellQuoted(script) + " " + shellQuoted(archive_.string()));
  ASSERT_EQ(output.status, 0) << output.text;
  const nlohmann::json read = nlohmann::json::parse(output.text);
  // testzip() returns None, null in JSON, when no entry fails its CRC check.
  EXPECT_TRUE(read["testzip"].is_null());
  // The loop indexes the JSON by position, so a differing count must end the test here.
  ASSERT_EQ(read["entries"].size(), entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const nlohmann::json& entry = read["entries"][i];
    SCOPED_TRACE(entries_[i].path);
    EXPECT_EQ(entry["name"], entries_[i].path);
    // Bit 11 of the flags marks the name as UTF-8.
    EXPECT_TRUE(entry["flags"].get<int>() & 0x800);
    EXPECT_EQ(entry["system"], 3);
    // The mode is the upper half of the external attributes: octal 0100000 for a regular file plus
    // permissions 0644.
    EXPECT_EQ(entry["mode"], 0100644);
    // 09:05:03Z is 17:05:03 in Shanghai; the odd second rounds down to even.
    EXPECT_EQ(entry["date_time"], nlohmann::json({2025, 3, 7, 17, 5, 2}));
    EXPECT_EQ(entry["data"], hex(entries_[i].data));
  }
}

}  // namespace
}  // namespace vorn
