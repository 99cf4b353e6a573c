/*
 * Builds, checks and stores the list of files that make up a model pack. Generating records each
 * file's size and digest, and verifying recomputes the digests and collects the entries that
 * differ. Decoding applies the two name checks, so a manifest read from JSON has passed them
 * before its paths are used, while one filled in directly by code has not.
 */
#include "Models/ModelPackageManifest.hpp"

#include <numeric>
#include <string_view>

#include "Platform/FileSystem.hpp"
#include "Platform/SHA256.hpp"

namespace vorn {

namespace {

constexpr std::size_t kDigestChunkBytes = 8388608;

}  // namespace

// The installed manifest's paths are later joined to the pack folder to verify, repair and
// delete them, so none may lead out of it.
bool ModelPackageManifest::isPathInsidePack(std::string_view file) {
  // A leading slash would make the path absolute, and joining an absolute path to a folder
  // discards the folder. An embedded null character would cut the name short in system calls that
  // take C strings.
  if (file.empty() || file.front() == '/' || file.find('\0') != std::string_view::npos) return false;
  while (true) {
    const std::size_t slash = file.find('/');
    const std::string_view part = file.substr(0, slash);
    // Each part between slashes is tested by itself: "a/../b" fails at its second part, while
    // "a..b" passes because the dots are not a whole part. The empty part also rejects "a//b" and
    // a trailing slash, since "a/" leaves nothing after the slash.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    file.remove_prefix(slash + 1);
  }
}

bool ModelPackageManifest::isPackName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::int64_t ModelPackageManifest::totalBytes() const {
  // The 64-bit starting value sets the type of the running sum; a plain 0 would make it an int,
  // too small for packs of several gigabytes.
  return std::accumulate(files.begin(), files.end(), std::int64_t{0},
                         [](std::int64_t sum, const Entry& entry) { return sum + entry.bytes; });
}

std::string ModelPackageManifest::sha256(const std::filesystem::path& file) {
  return SHA256::hexDigestOfFile(file, kDigestChunkBytes);
}

std::string ModelPackageManifest::sha256(const PathBelow& file) {
  ReadableFile input(file);
  return SHA256::hexDigestOfFile(input, kDigestChunkBytes);
}

ModelPackageManifest::VerifyResult ModelPackageManifest::verify(const std::filesystem::path& directory) const {
  VerifyResult::corrupted failed;
  // A bad entry does not end the loop, so the result names every file that needs replacing, not
  // just the first. A manifest without entries verifies as ok.
  for (const Entry& entry : files) {
    bool good = false;
    try {
      // Both building the path and reading the file stay inside the try, so an error in either
      // marks this entry as bad and the check moves on. The text comparison is exact, so a digest
      // written in upper case never matches.
      good = sha256(PathBelow(directory, entry.file)) == entry.sha256;
    } catch (const std::exception&) {
      good = false;  // missing, unreadable, not a file, or reached through a link
    }
    if (!good) failed.files.push_back(entry.file);
  }
  if (failed.files.empty()) return VerifyResult{VerifyResult::ok{}};
  return VerifyResult{std::move(failed)};
}

ModelPackageManifest ModelPackageManifest::generate(const std::string& name, const std::string& version,
                                                    const std::filesystem::path& directory,
                                                    const std::vector<std::string>& paths) {
  ModelPackageManifest manifest{.name = name, .version = version, .files = {}};
  for (const std::string& path : paths) {
    const std::filesystem::path file = directory / path;
    // The size and the digest come from separate accesses, so the file must not change in between
    // or the entry would describe two different contents.
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file));
    manifest.files.push_back(Entry{.file = path, .bytes = size, .sha256 = sha256(file)});
  }
  return manifest;
}

void JsonCoding<ModelPackageManifest::Entry>::encode(JsonWriter& out, const ModelPackageManifest::Entry& entry) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("file", entry.file);
    o.field("bytes", entry.bytes);
    o.field("sha256", entry.sha256);
  });
}

ModelPackageManifest::Entry JsonCoding<ModelPackageManifest::Entry>::decode(const JsonReader& in) {
  const auto o = in.object();
  ModelPackageManifest::Entry entry{.file = o.required<std::string>("file"),
                                    .bytes = o.required<std::int64_t>("bytes"),
                                    .sha256 = o.required<std::string>("sha256")};
  // The check sits in the entry's own decoder, so one bad path fails the whole manifest rather
  // than dropping that entry.
  if (!ModelPackageManifest::isPathInsidePack(entry.file)) {
    o.requiredMember("file").fail("Not a relative path inside the pack folder.");
  }
  return entry;
}

void JsonCoding<ModelPackageManifest>::encode(JsonWriter& out, const ModelPackageManifest& manifest) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("name", manifest.name);
    o.field("version", manifest.version);
    o.field("files", manifest.files);
  });
}

ModelPackageManifest JsonCoding<ModelPackageManifest>::decode(const JsonReader& in) {
  const auto o = in.object();
  ModelPackageManifest manifest{.name = o.required<std::string>("name"),
                                .version = o.required<std::string>("version"),
                                .files = o.required<std::vector<ModelPackageManifest::Entry>>("files")};
  if (!ModelPackageManifest::isPackName(manifest.name)) o.requiredMember("name").fail("Not a pack folder name.");
  return manifest;
}

}  // namespace vorn
