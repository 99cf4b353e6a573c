// Construction and the read side of the meeting store: the list lookups, the read-through
// caches and the reads that go straight to the database.

#include "Stores/MeetingStore.hpp"

#include <exception>

namespace vorn {

namespace {

// The cached value, else what `load` finds, cached; nothing found or a read error gives
// null and caches nothing, so the next call reads again.
template <class T, class Load>
std::shared_ptr<const T> readThrough(std::unordered_map<UUID, std::shared_ptr<const T>>& cache, const UUID& meetingID,
                                     Load&& load) {
  if (auto found = cache.find(meetingID); found != cache.end()) return found->second;
  std::optional<T> loaded;
  try {
    loaded = load();
  } catch (const std::exception&) {
  }
  if (!loaded) return nullptr;
  auto shared = std::make_shared<const T>(std::move(*loaded));
  cache[meetingID] = shared;
  return shared;
}

}  // namespace

std::shared_ptr<MeetingStore> MeetingStore::make(AppDatabase database,
                                                 std::optional<std::filesystem::path> sessionsRoot) {
  return std::make_shared<MeetingStore>(Passkey{}, std::move(database), std::move(sessionsRoot));
}

MeetingStore::MeetingStore(Passkey, AppDatabase database, std::optional<std::filesystem::path> sessionsRoot)
    : database_(std::move(database)), sessionsRoot_(std::move(sessionsRoot)) {
  // The repair runs first, so the list loaded next already holds the recovered meetings
  // and the failed states. Neither failure is reported: the application starts with what
  // it could read.
  try {
    std::vector<UUID> ids;
    for (const Meeting& meeting : database_.reconcileOnLaunch(sessionsRoot_)) ids.push_back(meeting.id);
    recoveredMeetingIDs.set(std::move(ids));
  } catch (const std::exception&) {
  }
  try {
    meetings.set(database_.fetchAllMeetings());
  } catch (const std::exception&) {
  }
}

std::optional<std::size_t> MeetingStore::indexOf(const UUID& meetingID) const {
  const auto& list = meetings.value();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].id == meetingID) return i;
  }
  return std::nullopt;
}

std::optional<Meeting> MeetingStore::meeting(const UUID& id) const {
  if (auto index = indexOf(id)) return meetings.value()[*index];
  return std::nullopt;
}

std::shared_ptr<const Transcript> MeetingStore::transcript(const UUID& meetingID) {
  return readThrough(transcriptCache_, meetingID, [&] { return database_.loadTranscript(meetingID); });
}

bool MeetingStore::isTranscriptCached(const UUID& meetingID) const { return transcriptCache_.count(meetingID) != 0; }

Task<std::optional<Transcript>> MeetingStore::loadTranscriptInBackground(const UUID& meetingID) const {
  // The work holds its own copy of the handle, never the store: it may outlive the store,
  // and it must not touch the caches from another thread.
  return Task<std::optional<Transcript>>([database = database_, meetingID]() -> std::optional<Transcript> {
    try {
      return database.loadTranscript(meetingID);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  });
}

void MeetingStore::primeTranscriptCache(Transcript transcript, const UUID& meetingID) {
  if (transcriptCache_.count(meetingID) != 0) return;  // the cached transcript may hold newer edits
  if (!indexOf(meetingID)) return;                     // deleted while it was loading
  transcriptCache_[meetingID] = std::make_shared<const Transcript>(std::move(transcript));
}

void MeetingStore::rereadTranscript(const UUID& meetingID) {
  std::optional<Transcript> loaded;
  try {
    loaded = database_.loadTranscript(meetingID);
  } catch (const std::exception&) {
  }
  if (loaded) {
    transcriptCache_[meetingID] = std::make_shared<const Transcript>(std::move(*loaded));
  } else {
    transcriptCache_.erase(meetingID);
  }
}

void MeetingStore::reloadTranscript(const UUID& meetingID) {
  rereadTranscript(meetingID);
  bump(transcriptRevision);
}

std::shared_ptr<const SummaryDoc> MeetingStore::doc(const UUID& meetingID) {
  return readThrough(docCache_, meetingID, [&] { return database_.loadDoc(meetingID); });
}

std::shared_ptr<const SummaryBoard> MeetingStore::board(const UUID& meetingID) {
  return readThrough(boardCache_, meetingID, [&] { return database_.loadBoard(meetingID); });
}

std::shared_ptr<const std::vector<ActionItem>> MeetingStore::actionItems(const UUID& meetingID) {
  if (auto found = actionItemsCache_.find(meetingID); found != actionItemsCache_.end()) return found->second;
  std::vector<ActionItem> loaded;
  try {
    loaded = database_.loadActionItems(meetingID);
  } catch (const std::exception&) {
    // The empty list is kept like a read: views stop asking an unreadable database on
    // every redraw, and the next summary save or deletion replaces it.
  }
  auto shared = std::make_shared<const std::vector<ActionItem>>(std::move(loaded));
  actionItemsCache_[meetingID] = shared;
  return shared;
}

bool MeetingStore::isSummaryStale(const UUID& meetingID) const {
  try {
    return database_.isSummaryStale(meetingID);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> MeetingStore::activeGenerationID(const UUID& meetingID) const {
  try {
    return database_.activeGenerationID(meetingID);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::int64_t MeetingStore::playbackPosition(const UUID& meetingID) const {
  try {
    return database_.playbackPosition(meetingID);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace vorn
