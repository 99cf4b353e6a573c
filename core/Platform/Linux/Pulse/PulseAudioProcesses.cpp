/*
 * Works out which process each recording or playback stream belongs to, and whether it runs, from
 * the stream's properties and, where those lack a value, its client's. Each call of an entry point
 * works with one Identifier of its own, which fetches the client list on first need and keeps it,
 * so all lookups in that call see the same clients. Streams of both directions are wrapped as
 * StreamView and go through identify(). audioProcessRecords() then folds the results by pid and
 * drops streams without an identifier, while the other two entry points keep one entry per stream.
 */
#include "Platform/Linux/Pulse/PulseAudioProcesses.hpp"

#include <charconv>
#include <map>
#include <optional>

#include "Platform/Linux/ClientIdentity.hpp"

namespace vorn::pulse {

namespace {

// An empty value counts as absent, so the lookup in identify() goes on to the client instead of
// stopping at a blank.
std::optional<std::string> property(const Properties& properties, const char* key) {
  const auto found = properties.find(key);
  if (found == properties.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

// The whole text must be a positive decimal number that fits 32 bits: "1234" gives 1234, while
// "12a" (parsing stops early), " 12", "0", "-5" and an overflowing number give none.
std::optional<std::int32_t> processID(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::int32_t pid = 0;
  const auto [end, status] = std::from_chars(text->data(), text->data() + text->size(), pid);
  if (status != std::errc() || end != text->data() + text->size() || pid <= 0) return std::nullopt;
  return pid;
}

// Streams of both directions, looked at the same way.
struct StreamView {
  std::optional<std::uint32_t> client;
  bool corked;
  // Borrowed from the caller's stream info, which must outlive the view.
  const Properties* properties;
  bool input;
};

// Finds who a stream belongs to. A stream's own properties include its client's as the
// server saw them when it was made; the client's are the fallback for servers that do not
// merge them.
class Identifier {
 public:
  Identifier(const std::function<std::vector<ClientInfo>()>& clients, const std::filesystem::path& procRoot)
      : clients_(clients), procRoot_(procRoot) {}

  struct Found {
    std::optional<std::int32_t> pid;
    std::optional<std::string> identifier;
    std::optional<ClientIdentity::Resolution> resolution;  // how the identifier was found
  };

  Found identify(const StreamView& stream) {
    const Properties* clientProperties = nullptr;
    // The stream's own value wins for each key separately, so the pid may come from the stream and
    // the binary from its client. The client is looked up only at the first key the stream lacks.
    const auto look = [&](const char* key) {
      if (auto value = property(*stream.properties, key)) return value;
      if (!clientProperties) clientProperties = clientOf(stream.client);
      return clientProperties ? property(*clientProperties, key) : std::nullopt;
    };
    const std::optional<std::int32_t> pid = processID(look("application.process.id"));
    const ClientIdentity::StreamIdentity identity{.applicationID = look("application.id"),
                                                  .pid = pid,
                                                  .binary = look("application.process.binary")};
    auto resolution = ClientIdentity::explain(identity, procRoot_);
    // Copied before the resolution is moved into the result, so both fields are filled.
    auto identifier = resolution ? std::optional<std::string>(resolution->identifier) : std::nullopt;
    return Found{pid, std::move(identifier), std::move(resolution)};
  }

 private:
  const Properties* clientOf(std::optional<std::uint32_t> index) {
    if (!index) return nullptr;
    // An empty list also counts as fetched, so `clients` is not called again when it returned
    // nothing.
    if (!clientList_) clientList_ = clients_ ? clients_() : std::vector<ClientInfo>{};
    for (const ClientInfo& client : *clientList_) {
      // Points into clientList_, which is not changed once filled, so the pointer holds as long as
      // the Identifier.
      if (client.index == *index) return &client.properties;
    }
    return nullptr;
  }

  // References, not copies: the function and the path must outlive this object, as the entry
  // points' parameters do.
  const std::function<std::vector<ClientInfo>()>& clients_;
  const std::filesystem::path& procRoot_;
  std::optional<std::vector<ClientInfo>> clientList_;
};

// Folds streams into one record per pid. A stream without a pid can't be matched to another and
// gets a record of its own. The identifier of a pid's first identified stream stands for the later
// ones.
class Merger {
 public:
  Merger(const std::function<std::vector<ClientInfo>()>& clients, const std::filesystem::path& procRoot)
      : identifier_(clients, procRoot) {}

  void add(const StreamView& stream) {
    const auto [pid, bundleID, resolution] = identifier_.identify(stream);
    // Leaves before byPid_ is touched, so each index stored there has its record.
    if (!bundleID) return;

    AudioProcessRecord* record = nullptr;
    if (pid) {
      // The stored size is the index the new record is about to get: with two records present, a
      // new pid maps to 2 and the push_back below fills slot 2. A known pid keeps its old index.
      // Indices stay right when the vector reallocates, where pointers would not.
      const auto [it, added] = byPid_.emplace(*pid, records_.size());
      if (!added) record = &records_[it->second];
    }
    if (!record) {
      records_.push_back({.pid = pid, .bundleID = bundleID, .isRunning = false, .isRunningInput = false,
                          .isRunningOutput = false});
      record = &records_.back();
    }
    // Flags are only ever raised, so a corked stream does not hide a running one of the same
    // process, whichever comes first.
    if (!stream.corked) {
      (stream.input ? record->isRunningInput : record->isRunningOutput) = true;
      record->isRunning = true;
    }
  }

  // Comes last: the indices in byPid_ mean nothing once the records are moved out.
  std::vector<AudioProcessRecord> take() { return std::move(records_); }

 private:
  Identifier identifier_;
  std::vector<AudioProcessRecord> records_;
  std::map<std::int32_t, std::size_t> byPid_;
};

}  // namespace

std::vector<AudioProcessRecord> audioProcessRecords(const std::vector<SourceOutputInfo>& recording,
                                                    const std::vector<SinkInputInfo>& playing,
                                                    const std::function<std::vector<ClientInfo>()>& clients,
                                                    const std::filesystem::path& procRoot) {
  Merger merger(clients, procRoot);
  for (const SourceOutputInfo& stream : recording) merger.add({stream.client, stream.corked, &stream.properties, true});
  for (const SinkInputInfo& stream : playing) merger.add({stream.client, stream.corked, &stream.properties, false});
  return merger.take();
}

std::vector<AudioStreamRecord> audioStreamRecords(const std::vector<SourceOutputInfo>& recording,
                                                  const std::vector<SinkInputInfo>& playing,
                                                  const std::function<std::vector<ClientInfo>()>& clients,
                                                  const std::filesystem::path& procRoot) {
  Identifier identifier(clients, procRoot);
  std::vector<AudioStreamRecord> records;
  const auto add = [&](const StreamView& stream) {
    auto [pid, bundleID, resolution] = identifier.identify(stream);
    // The application name is read from the stream alone, without the fallback to the client. An
    // unresolved stream is still listed, with its rule and names left empty.
    AudioStreamRecord record{.input = stream.input, .running = !stream.corked, .pid = pid,
                             .application = property(*stream.properties, "application.name").value_or(""),
                             .bundleID = std::move(bundleID), .rule = "", .matchedName = "", .tableClient = ""};
    if (resolution) {
      using Rule = ClientIdentity::Resolution::Rule;
      record.rule = resolution->rule == Rule::applicationID ? "application.id"
                    : resolution->rule == Rule::flatpakID   ? "Flatpak id"
                                                            : "binary";
      record.matchedName = std::move(resolution->linuxName);
      record.tableClient = std::string(resolution->client);
    }
    records.push_back(std::move(record));
  };
  for (const SourceOutputInfo& stream : recording) add({stream.client, stream.corked, &stream.properties, true});
  for (const SinkInputInfo& stream : playing) add({stream.client, stream.corked, &stream.properties, false});
  return records;
}

std::vector<PlaybackStream> playbackStreams(const std::vector<SinkInputInfo>& playing,
                                            const std::function<std::vector<ClientInfo>()>& clients,
                                            const std::filesystem::path& procRoot) {
  Identifier identifier(clients, procRoot);
  std::vector<PlaybackStream> streams;
  streams.reserve(playing.size());
  for (const SinkInputInfo& stream : playing) {
    auto [pid, bundleID, resolution] = identifier.identify({stream.client, stream.corked, &stream.properties, false});
    // Streams without pid or identifier are kept too, so the result matches `playing` entry for
    // entry.
    streams.push_back({.index = stream.index, .pid = pid, .identifier = std::move(bundleID), .playing = !stream.corked});
  }
  return streams;
}

}  // namespace vorn::pulse
