// Every reader of files in the core, each against the things a hostile or merely unlucky
// user can put where it expects a small regular file: a FIFO (which a blocking open
// waits on forever), a link to /dev/zero (endless), a 3 GB sparse file, a dangling link, a
// folder, an empty file and a file it may not read. Each row must end promptly with the
// reader's documented answer, and leave what was there as it was: in its place, or, for a
// store that saved, moved aside under "<name>.unreadable-<UUID>".
//
// A watchdog bounds each row, so a reader that hangs fails its row instead of the suite.
// The permission row runs on a thread without the capabilities that let root read any
// file, so it runs as root too.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Audio/AudioTrackExtractor.hpp"
#include "Audio/Manifest.hpp"
#include "Audio/PlaybackMixdown.hpp"
#include "Audio/Waveform.hpp"
#include "Diagnostics/DiagnosticsBundle.hpp"
#include "Diagnostics/ModelPackInventory.hpp"
#include "Engines/Detection/MeetingMuteCatalog.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Infra/L10n/ResourceBundle.hpp"
#include "Infra/MCP/MCPClientInstaller.hpp"
#include "Infra/MCP/MCPConsent.hpp"
#include "Models/VoiceprintStoreFile.hpp"
#include "Platform/AudioFile.hpp"
#include "Platform/AudioFileReader.hpp"
#include "Platform/Fake/FakeProcessInfo.hpp"
#include "Platform/Fake/FakeWorkspace.hpp"
#include "Platform/FileSystem.hpp"
#include "Platform/Linux/ClientIdentity.hpp"
#include "Platform/Linux/FileSecretStore.hpp"
#include "Platform/Linux/FileUserDefaults.hpp"
#include "Platform/MediaAssets.hpp"
#include "Platform/SHA256.hpp"
#include "Platform/SecretStore.hpp"
#include "Platform/UserDirectories.hpp"
#include "Stores/VoiceprintStore.hpp"
#include "stores/ScriptedSpeakerEngine.hpp"
#include "support/FileOwners.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Hostile { fifo, linkToDevZero, sparse3GB, danglingLink, folder, empty, noPermission };

constexpr Hostile kAllKinds[] = {Hostile::fifo,        Hostile::linkToDevZero, Hostile::sparse3GB,   Hostile::danglingLink,
                                 Hostile::folder,      Hostile::empty,         Hostile::noPermission};

const char* nameOf(Hostile kind) {
  switch (kind) {
    case Hostile::fifo: return "FIFO";
    case Hostile::linkToDevZero: return "link to /dev/zero";
    case Hostile::sparse3GB: return "3 GB sparse file";
    case Hostile::danglingLink: return "dangling link";
    case Hostile::folder: return "folder";
    case Hostile::empty: return "empty file";
    case Hostile::noPermission: return "no read permission";
  }
  return "?";
}

// Puts the hostile thing at `path`, its folders made first.
void make(Hostile kind, const fs::path& path) {
  fs::create_directories(path.parent_path());
  switch (kind) {
    case Hostile::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Hostile::linkToDevZero: fs::create_symlink("/dev/zero", path); break;
    case Hostile::sparse3GB:
      std::ofstream(path) << "{";
      fs::resize_file(path, std::uintmax_t{3} << 30);
      break;
    case Hostile::danglingLink: fs::create_symlink(path.parent_path() / "gone", path); break;
    case Hostile::folder: fs::create_directory(path); break;
    case Hostile::empty: std::ofstream{path}; break;
    case Hostile::noPermission:
      std::ofstream(path) << R"({"held":"something"})";
      fs::permissions(path, fs::perms::none);
      break;
  }
}

// What an entry is, as far as a test can tell it was left alone: its kind, its link target,
// its size and modification time, and its bytes when it is small.
struct Fingerprint {
  fs::file_type type = fs::file_type::none;
  std::string target;
  std::uintmax_t size = 0;
  std::int64_t modifiedNs = 0;
  std::string bytes;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

Fingerprint fingerprint(const fs::path& path) {
  Fingerprint print;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return print;
  print.type = fs::symlink_status(path).type();
  if (S_ISLNK(info.st_mode)) print.target = fs::read_symlink(path).string();
  if (S_ISREG(info.st_mode)) {
    print.size = static_cast<std::uintmax_t>(info.st_size);
    print.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    if (info.st_size < (1 << 20)) {
      std::ifstream in(path, std::ios::binary);
      print.bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  return print;
}

// The entries named "<name>.unreadable-<UUID>" beside `file`.
std::vector<fs::path> setAside(const fs::path& file) {
  std::vector<fs::path> found;
  const std::regex pattern(std::regex_replace(file.filename().string(), std::regex(R"([.])"), R"(\.)") +
                           R"(\.unreadable-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12})");
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(file.parent_path(), ignored)) {
    if (std::regex_match(entry.path().filename().string(), pattern)) found.push_back(entry.path());
  }
  return found;
}

// A reader of the core: where its file goes below a row's folder, how to ask it, and what
// it must answer. `read` returns the answer in a word; for a store it also saves once.
struct Reader {
  const char* name;
  fs::path file;
  std::function<std::string(const fs::path& root, const fs::path& file)> read;
  std::function<std::string(Hostile)> expected;
  // Whether a save that follows moves the unreadable file aside.
  bool saves = false;
  // Whether a file it may not read is taken for a passing failure: nothing is saved over
  // it, nor is it moved aside.
  bool waitsOutNoPermission = false;
};

std::function<std::string(Hostile)> always(std::string answer) {
  return [answer](Hostile) { return answer; };
}

// Everything the readers need of the process: a home folder, the workspace, the log
// off.
struct Environment {
  explicit Environment(const fs::path& root) {
    process.home = root / "home";
  }
  FakeProcessInfo process;
  ScopedProcessInfo scopedProcess{process};
  FakeWorkspace workspace;
  ScopedWorkspace scopedWorkspace{workspace};
};

std::vector<Reader> readers() {
  return {
      {"voiceprint library, as the server reads it", "voiceprints/store.json",
       [](const fs::path&, const fs::path& file) {
         return VoiceprintStoreFile::load(file, VoiceprintStoreFile::currentSpace) ? "voiceprints" : "none";
       },
       always("none")},
      {"voiceprint store: load, then save", "voiceprints/store.json",
       [](const fs::path& root, const fs::path&) {
         auto store = VoiceprintStore::make(std::make_shared<testing::ScriptedSpeakerEngine>(), root / "voiceprints");
         const bool empty = store->voiceprints.value().empty();
         Voiceprint v;
         v.id = UUID::random();
         v.name = "Demo";
         v.embedding = testing::basis(0);
         v.sampleCount = 1;
         store->loadDemo({v});
         store->rename(v.id, "Renamed");
         const auto saved = VoiceprintStoreFile::load(root / "voiceprints" / "store.json", "scripted-space");
         return std::string(empty ? "empty" : "loaded") + (saved && saved->size() == 1 ? ", saved" : ", not saved");
       },
       always("empty, saved"), true},
      {"preferences: read, then set", "config/defaults.json",
       [](const fs::path&, const fs::path& file) {
         FileUserDefaults defaults(file);
         const bool empty = !defaults.object("vorn.defaultLanguage");
         defaults.set("vorn.defaultLanguage", "en");
         const bool saved = FileUserDefaults(file).object("vorn.defaultLanguage") == nlohmann::json("en");
         return std::string(empty ? "empty" : "read") + (saved ? ", saved" : ", not saved");
       },
       [](Hostile kind) { return kind == Hostile::noPermission ? "empty, not saved" : "empty, saved"; }, true, true},
      {"consent file: read, then enable", "mcp/state.json",
       [](const fs::path& root, const fs::path&) {
         const bool off = !MCPConsent::isEnabled(root);
         MCPConsent::enable(root);
         return std::string(off ? "off" : "on") + (MCPConsent::isEnabled(root) ? ", saved" : ", not saved");
       },
       always("off, saved"), true},
      {"MCP client configuration", "home/.claude.json",
       [](const fs::path&, const fs::path&) {
         const MCPClient client(MCPClient::claudeCode);
         if (!MCPClientInstaller::status(client).unreadableConfig) return "no entry";
         try {
           MCPClientInstaller::install(client);
           return "installed over it";
         } catch (const MCPClientInstaller::InstallError&) {
           return "unreadable, left alone";
         }
       },
       // An empty configuration is an empty object; a missing one is no configuration.
       [](Hostile kind) {
         return kind == Hostile::danglingLink || kind == Hostile::empty ? "no entry" : "unreadable, left alone";
       }},
      {"user folders (user-dirs.dirs)", "home/.config/user-dirs.dirs",
       [](const fs::path&, const fs::path&) {
         return userDownloadsDirectory(ProcessInfo::current()) ? "folder" : "none";
       },
       always("none")},
      {"installed pack manifest", "models/pack/manifest.json",
       [](const fs::path& root, const fs::path&) {
         const auto packs = ModelPackInventory::installed(root / "models");
         return packs.size() == 1 ? packs[0].version : "no pack";
       },
       always("unknown")},
      {"pack file digest", "models/pack/model.bin",
       [](const fs::path&, const fs::path& file) {
         try {
           SHA256::hexDigestOfFile(file, 8 << 20);
           return "digest";
         } catch (const fs::filesystem_error&) {
           return "unreadable";
         }
       },
       // A pack file may be gigabytes: size is no reason to refuse one.
       [](Hostile kind) { return kind == Hostile::empty || kind == Hostile::sparse3GB ? "digest" : "unreadable"; }},
      {"sandbox description of a process (.flatpak-info)", "proc/4242/root/.flatpak-info",
       [](const fs::path& root, const fs::path&) {
         return ClientIdentity::flatpakApplicationID(4242, root / "proc") ? "application" : "none";
       },
       always("none")},
      {"manifest of a recording (mixdown alignment)", "session/audio/manifest.jsonl",
       [](const fs::path& root, const fs::path&) {
         return std::to_string(PlaybackMixdown::sysOffsetSeconds(root / "session" / "audio"));
       },
       always("0.000000")},
      {"waveform sidecar", "session/waveform.peaks",
       [](const fs::path& root, const fs::path&) {
         std::ofstream(root / "session" / "playback.m4a") << "not audio";
         return WaveformSidecar::read(root / "session" / "playback.m4a") ? "peaks" : "none";
       },
       always("none")},
      {"imported audio (duration probe)", "import/pipe.wav",
       [](const fs::path&, const fs::path& file) {
         return AudioTrackExtractor::audioDurationMs(file) ? "duration" : "none";
       },
       always("none")},
      {"audio file (frame count)", "session/audio/track-mic-0001.caf",
       [](const fs::path&, const fs::path& file) { return AudioFile::current().info(file) ? "info" : "none"; },
       always("none")},
      {"audio file (decoding)", "session/audio/track-sys-0001.caf",
       [](const fs::path&, const fs::path& file) {
         try {
           AudioFileReader::current().open(file);
           return "opened";
         } catch (const std::exception&) {
           return "unreadable";
         }
       },
       always("unreadable")},
      {"imported video (audio track)", "import/clip.mp4",
       [](const fs::path&, const fs::path& file) {
         return MediaAssets::current().firstAudioTrackSeconds(file) ? "duration" : "none";
       },
       always("none")},
      {"conferencing client's preferences (mute shortcut)", "lark/Preferences",
       [](const fs::path&, const fs::path& file) {
         return MeetingMuteCatalog::feishuConfigured(file) ? "shortcut" : "none";
       },
       always("none")},
      {"key file", "config/keychain/items.json",
       [](const fs::path&, const fs::path& file) {
         std::string data;
         const std::int32_t status = FileSecretStore(file).copy("service", "account", data);
         if (status == SecretStatus::itemNotFound) return "not found";
         if (status == SecretStatus::damagedStore) return "damaged";
         return status == SecretStatus::ioError ? "unreadable" : "other";
       },
       [](Hostile kind) {
         if (kind == Hostile::danglingLink) return "not found";
         return kind == Hostile::empty ? "damaged" : "unreadable";
       }},
      {"log file of a diagnostics bundle", "logs/vorn.jsonl",
       [](const fs::path& root, const fs::path& file) {
         const DiagnosticsBundle::Options options({file}, {}, root / "no-models", {}, false, 24, 1);
         const auto report = DiagnosticsBundle::exportTo(root / "out" / "bundle.zip", options, Date{800000000});
         return report.skipped.front() == "logs/vorn.jsonl: unreadable" ? "skipped" : "included";
       },
       // The ceiling of the application's own files: the sink keeps each log far below it.
       [](Hostile kind) { return kind == Hostile::empty ? "included" : "skipped"; }},
      {"translation table", "bundle/zh-Hans.json",
       [](const fs::path& root, const fs::path&) {
         const auto bundle = ResourceBundle::open(root / "bundle");
         if (!bundle) return "no bundle";
         return bundle->localizedString("Speaker %lld", "zh_CN") ? "text" : "none";
       },
       always("none")},
  };
}

// How long a row may take before it counts as hung. Reading a 3 GB file whole (the
// digest) is the slowest row; every other one answers at once.
constexpr auto kRowBound = 120s;

TEST(FileReaders, EveryReaderAnswersPromptlyAndLeavesTheFileAsItWas) {
  for (const Reader& reader : readers()) {
    for (const Hostile kind : kAllKinds) {
      SCOPED_TRACE(std::string(reader.name) + " × " + nameOf(kind));
      auto folder = std::make_shared<testing::TempFolder>();
      const fs::path root = folder->path();
      const fs::path file = root / reader.file;
      make(kind, file);
      const Fingerprint before = fingerprint(file);
      Environment environment(root);

      // On a thread of its own, which the watchdog gives up on: a reader that hangs
      // fails its row and keeps the folder alive, not the suite waiting.
      auto answer = std::make_shared<std::promise<std::string>>();
      std::future<std::string> answered = answer->get_future();
      std::thread([answer, folder, &reader, root, file, kind] {
        if (kind == Hostile::noPermission) testing::dropReadOverride();
        try {
          answer->set_value(reader.read(root, file));
        } catch (const std::exception& error) {
          answer->set_value(std::string("threw: ") + error.what());
        }
      }).detach();
      const auto started = std::chrono::steady_clock::now();
      if (answered.wait_for(kRowBound) != std::future_status::ready) {
        ADD_FAILURE() << "still reading after " << kRowBound.count() << " s";
        continue;
      }
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      SerialExecutor::main().drain();
      const std::string got = answered.get();
      EXPECT_EQ(got, reader.expected(kind)) << "after " << took.count() << " ms";
      std::printf("%-52s %-20s %-24s %6lld ms\n", reader.name, nameOf(kind), got.c_str(),
                  static_cast<long long>(took.count()));

      // Left as it was: in its place, or moved aside by the save of a store, whole.
      const std::vector<fs::path> aside = setAside(file);
      const bool leftInPlace = reader.waitsOutNoPermission && kind == Hostile::noPermission;
      const bool movedAside = reader.saves && kind != Hostile::danglingLink && !leftInPlace;
      if (movedAside) {
        ASSERT_EQ(aside.size(), 1u) << "the unreadable file goes aside before the save";
        EXPECT_EQ(fingerprint(aside[0]), before);
      } else {
        EXPECT_TRUE(aside.empty());
        if (!reader.saves || leftInPlace) {
          EXPECT_EQ(fingerprint(file), before);
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorn
