#pragma once
// One version of one model pack: its name (the pack id, also the name of its folder), its
// version and every file with its exact size and SHA-256 digest. The same value is the
// built-in manifest of a pack, the "manifest.json" installed in a pack folder, and what
// the downloader and the verification check files against.
//
// JSON: {"name": …, "version": …, "files": [{"file": …, "bytes": …, "sha256": …}, …]},
// every member required ("bytes" an integer), other members ignored. A `file` is a
// relative path below the pack folder ("/" between folder names); a manifest naming a
// path that is empty, absolute or has an empty, "." or ".." part, or a `name` that is
// empty, ".", ".." or holds "/", is unreadable, so nothing it names can reach outside the
// pack folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Infra/JSON/JsonCoding.hpp"
#include "Platform/PathBelow.hpp"

namespace vorn {

struct ModelPackageManifest {
  struct Entry {
    std::string file{};
    std::int64_t bytes = 0;
    // 64 lowercase hexadecimal digits, compared as an exact text.
    std::string sha256{};
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  struct VerifyResult {
    struct ok {
      friend bool operator==(const ok&, const ok&) = default;
    };
    struct corrupted {
      // The failing entries' `file`, in manifest order.
      std::vector<std::string> files;
      friend bool operator==(const corrupted&, const corrupted&) = default;
    };
    std::variant<ok, corrupted> value;

    bool isOK() const { return std::holds_alternative<ok>(value); }
    friend bool operator==(const VerifyResult&, const VerifyResult&) = default;
  };

  std::string name{};
  std::string version{};
  std::vector<Entry> files{};

  friend bool operator==(const ModelPackageManifest&, const ModelPackageManifest&) = default;

  // The sum of every entry's `bytes`.
  std::int64_t totalBytes() const;

  // The digest of a file's content, read 8 MiB at a time. Throws the file system's error
  // (std::filesystem::filesystem_error) when it cannot be opened or read.
  static std::string sha256(const std::filesystem::path& file);
  // The same for a file inside a pack folder, reached without following a link below it
  // (a link there throws ELOOP).
  static std::string sha256(const PathBelow& file);

  // Checks every entry against the files below `directory` by digest (sizes are not
  // compared): missing, unreadable or different files are corrupted, and so is a file
  // reached through a link below `directory` (which is never followed). Reads every byte
  // of every present file on the calling thread; never throws.
  VerifyResult verify(const std::filesystem::path& directory) const;

  // A manifest of the files at the given relative paths below `directory`, in that order.
  // Throws the file system's error when any of them cannot be read.
  static ModelPackageManifest generate(const std::string& name, const std::string& version,
                                       const std::filesystem::path& directory, const std::vector<std::string>& files);

  // Whether `name` can be a pack id: one folder name, not "." or "..".
  static bool isPackName(std::string_view name);
  // Whether `file` is a relative path that stays inside the pack folder.
  static bool isPathInsidePack(std::string_view file);
};

VORN_JSON_CODING(ModelPackageManifest::Entry);
VORN_JSON_CODING(ModelPackageManifest);

}  // namespace vorn
