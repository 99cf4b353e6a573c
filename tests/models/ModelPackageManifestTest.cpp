/*
 * Checks a package manifest from three sides: reading its JSON, hashing a file, and comparing a
 * folder with the listed digests. The JSON tests work on text alone, while the other two write
 * real files into a TempFolder of their own. Manifest::generate records the state of a folder, and
 * verify is then run against that record after the files or the entries have been changed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "Infra/JSON/JsonCoding.hpp"
#include "Models/ModelPackageManifest.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using Manifest = ModelPackageManifest;

// The SHA-256 digest of zero bytes. It also serves as a well-formed digest for the entries that
// fail because there is no regular file to hash.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string manifestWithFile(const std::string& fileJSON, const std::string& name = "\"pack\"") {
  return R"({"name":)" + name + R"(,"version":"1","files":[{"file":)" + fileJSON +
         R"(,"bytes":3,"sha256":"x"}]})";
}

// `sha256sum`'s digest of a file, or "" when the tool is not there.
std::string sha256sum(const fs::path& file) {
  std::string command = "sha256sum '" + file.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "";
  char digest[65] = {};
  // The tool prints the 64 hex digits before the file name, so reading stops there. When it is not
  // installed the shell still starts but prints nothing to the pipe, and the short read gives "".
  const std::size_t read = std::fread(digest, 1, 64, pipe);
  ::pclose(pipe);
  return read == 64 ? std::string(digest, 64) : "";
}

TEST(ModelPackageManifestJSON, ReadsStrictlyAndKeepsPathsInsideThePack) {
  // A path is judged part by part between slashes: a part that is empty, "." or ".." is rejected,
  // while dots inside a longer name, as in "a..b", are fine. The package name must be a single
  // such part, so it may not contain a slash.
  const struct {
    const char* name;
    std::string json;
    bool readable;
  } rows[] = {
      {"plain", manifestWithFile(R"("model.bin")"), true},
      {"in a subfolder", manifestWithFile(R"("sub/dir/model.bin")"), true},
      {"dots inside a name", manifestWithFile(R"("a..b/.hidden")"), true},
      {"extra members", R"({"name":"p","version":"1","files":[],"extra":true})", true},
      {"no sha256", R"({"name":"p","version":"1","files":[{"file":"a","bytes":1}]})", false},
      {"bytes 1.5", R"({"name":"p","version":"1","files":[{"file":"a","bytes":1.5,"sha256":"x"}]})", false},
      {"bytes as text", R"({"name":"p","version":"1","files":[{"file":"a","bytes":"1","sha256":"x"}]})", false},
      {"no files", R"({"name":"p","version":"1"})", false},
      {"parent folder", manifestWithFile(R"("../x")"), false},
      {"absolute", manifestWithFile(R"("/x")"), false},
      {"dot part", manifestWithFile(R"("a/./b")"), false},
      {"dot-dot inside", manifestWithFile(R"("a/../../b")"), false},
      {"empty part", manifestWithFile(R"("a//b")"), false},
      {"trailing slash", manifestWithFile(R"("a/")"), false},
      {"empty file", manifestWithFile(R"("")"), false},
      {"just a dot", manifestWithFile(R"(".")"), false},
      {"NUL", manifestWithFile(R"("a\u0000/../../x")"), false},
      {"name ..", manifestWithFile(R"("a")", R"("..")"), false},
      {"name .", manifestWithFile(R"("a")", R"(".")"), false},
      {"name empty", manifestWithFile(R"("a")", R"("")"), false},
      {"name with a slash", manifestWithFile(R"("a")", R"("x/y")"), false},
  };
  for (const auto& row : rows) {
    if (row.readable) {
      EXPECT_NO_THROW(decodeJSON<Manifest>(row.json)) << row.name;
    } else {
      EXPECT_THROW(decodeJSON<Manifest>(row.json), JSONDecodingError) << row.name;
    }
  }

  const Manifest manifest{.name = "zh-qwen3",
                          .version = "2.1",
                          .files = {{"encoder.onnx", 300, "ab"}, {"sub/tokens.txt", 12, "cd"}}};
  EXPECT_EQ(encodeJSON(manifest), R"({"name":"zh-qwen3","version":"2.1","files":[{"file":"encoder.onnx","bytes":300,)"
                                  R"("sha256":"ab"},{"file":"sub/tokens.txt","bytes":12,"sha256":"cd"}]})");
  EXPECT_EQ(decodeJSON<Manifest>(encodeJSON(manifest)), manifest);
  // The sum of the listed sizes, 300 + 12. No file is looked at.
  EXPECT_EQ(manifest.totalBytes(), 312);
  EXPECT_EQ(Manifest{}.totalBytes(), 0);
}

TEST(ModelPackageManifestDigest, ReadsTheFileInChunks) {
  TempFolder folder;
  EXPECT_EQ(Manifest::sha256(folder.write("empty", "")), kEmptyDigest);

  // One byte more than 8 MiB, so with any chunk size that divides 8 MiB the last read holds a
  // single byte.
  std::string bytes(8 * 1024 * 1024 + 1, '\0');
  // The product alone repeats every 256 bytes. Adding the MiB number shifts the pattern from one
  // MiB to the next, so chunks that are skipped, repeated or swapped change the digest.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 20));
  const fs::path big = folder.write("big.bin", bytes);
  const std::string digest = Manifest::sha256(big);
  EXPECT_EQ(digest.size(), 64u);
  const std::string reference = sha256sum(big);
  if (reference.empty()) GTEST_SKIP() << "sha256sum is not installed";
  EXPECT_EQ(digest, reference);
}

TEST(ModelPackageManifestVerify, ReportsEveryBadEntryInOrder) {
  TempFolder folder;
  folder.write("a.bin", "aaa");
  folder.write("sub/b.bin", "bbb");
  folder.write("c.bin", "ccc");
  fs::create_directories(folder / "folder.bin");
  Manifest manifest = Manifest::generate("pack", "1", folder.path(), {"a.bin", "sub/b.bin", "c.bin"});
  EXPECT_EQ(manifest.files[1], (Manifest::Entry{"sub/b.bin", 3, Manifest::sha256(folder / "sub/b.bin")}));
  EXPECT_TRUE(manifest.verify(folder.path()).isOK());
  EXPECT_TRUE(Manifest{}.verify(folder.path()).isOK()) << "no entries";

  Manifest wrongSize = manifest;
  wrongSize.files[0].bytes = 999;
  EXPECT_TRUE(wrongSize.verify(folder.path()).isOK()) << "sizes are not compared";

  Manifest bad = manifest;
  // The digests are compared with their case, so upper-case digits are enough to make c.bin fail
  // although the file is unchanged.
  for (char& c : bad.files[2].sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  bad.files.push_back({"missing.bin", 1, kEmptyDigest});
  bad.files.push_back({"folder.bin", 0, kEmptyDigest});
  // Overwritten after the manifest was generated and with the same length, so just the digest can
  // reveal it.
  folder.write("sub/b.bin", "BBB");
  // Verification goes on after the first bad entry and lists them in manifest order. The intact
  // a.bin is not among them, and a missing file or a folder is reported like a wrong digest
  // instead of throwing.
  EXPECT_EQ(bad.verify(folder.path()),
            (Manifest::VerifyResult{Manifest::VerifyResult::corrupted{{"sub/b.bin", "c.bin", "missing.bin", "folder.bin"}}}));

  // Generating is stricter than verifying: a missing file throws, so no manifest comes out with a
  // gap.
  EXPECT_THROW(Manifest::generate("pack", "1", folder.path(), {"a.bin", "missing.bin"}), fs::filesystem_error);
}

}  // namespace
}  // namespace vorn
