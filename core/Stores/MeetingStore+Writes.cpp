// The writes of the meeting store: database first, then the published list and the
// caches, also when the database refused the write. The application keeps showing what
// the user or an engine just did; a write that did not reach the disk is logged where
// losing it matters (a new meeting, a transcript, a summary) and comes back as it was
// stored at the next launch.

#include <cmath>
#include <exception>

#include "Infra/Logging/VornLog.hpp"
#include "Stores/MeetingStore.hpp"

namespace vorn {

namespace {

// Whether a progress report may be dropped: the same stage, and less than 0.01 from the
// listed progress (a NaN difference is not less, so it goes on).
bool isNegligibleStep(const MeetingState& listed, const MeetingState& next) {
  const auto* before = listed.as<MeetingState::processing>();
  const auto* after = next.as<MeetingState::processing>();
  if (!before || !after || before->stage != after->stage) return false;
  return std::abs(after->progress - before->progress) < 0.01;
}

}  // namespace

void MeetingStore::add(const Meeting& meeting) {
  try {
    database_.insertMeeting(meeting);
  } catch (const std::exception& e) {
    VornLog::persistence.error("meeting.insertFailed", {{"error", LogValue::error(e)}}, meeting.id);
  }
  meetings.update([&](std::vector<Meeting>& list) { list.insert(list.begin(), meeting); });
}

void MeetingStore::updateState(const UUID& meetingID, const MeetingState& state) {
  auto index = indexOf(meetingID);
  if (!index) return;
  if (isNegligibleStep(meetings.value()[*index].state, state)) return;
  try {
    database_.updateMeetingState(meetingID, state);
  } catch (const std::exception&) {
  }
  changeListed(*index, [&](Meeting& m) { m.state = state; });
}

bool MeetingStore::setTranscript(const Transcript& transcript, const UUID& meetingID) {
  bool saved = false;
  try {
    database_.saveTranscript(transcript, meetingID);
    saved = true;
  } catch (const std::exception& e) {
    VornLog::persistence.error("transcript.saveFailed",
                               {{"error", LogValue::error(e)},
                                {"utterances", LogValue::count(static_cast<std::int64_t>(transcript.utterances.size()))}},
                               meetingID);
  }
  std::optional<Transcript> stored;
  if (saved) {
    // The database gave the utterances new ids: edits made from now on must name those.
    try {
      stored = database_.loadTranscript(meetingID);
    } catch (const std::exception&) {
    }
  }
  transcriptCache_[meetingID] = std::make_shared<const Transcript>(stored ? std::move(*stored) : transcript);
  bump(transcriptRevision);
  return saved;
}

void MeetingStore::setDuration(std::int64_t durationMs, const UUID& meetingID) {
  writeListed(
      meetingID, [&] { database_.updateMeetingDuration(meetingID, durationMs); },
      [&](Meeting& m) { m.durationMs = durationMs; });
}

void MeetingStore::setSessionPath(const std::optional<std::string>& path, const UUID& meetingID) {
  writeListed(
      meetingID, [&] { database_.updateMeetingSessionPath(meetingID, path); },
      [&](Meeting& m) { m.sessionPath = path; });
}

void MeetingStore::setLanguage(TranscriptionLanguage language, const UUID& meetingID) {
  writeListed(
      meetingID, [&] { database_.updateMeetingLanguage(meetingID, language); },
      [&](Meeting& m) { m.language = language; });
}

std::optional<std::string> MeetingStore::generationFor(const UUID& meetingID,
                                                       const std::optional<std::string>& given) const {
  if (given) return given;
  return activeGenerationID(meetingID);
}

bool MeetingStore::setDocArtifacts(const SummaryDoc& doc, const std::vector<ActionItem>& actionItems,
                                   const UUID& meetingID, const std::optional<std::string>& sourceGenerationID) {
  const auto generation = generationFor(meetingID, sourceGenerationID);
  bool saved = false;
  try {
    database_.saveDoc(doc, actionItems, meetingID, generation);
    saved = true;
  } catch (const std::exception& e) {
    VornLog::persistence.error("doc.saveFailed", {{"error", LogValue::error(e)}}, meetingID);
  }
  docCache_[meetingID] = std::make_shared<const SummaryDoc>(doc);
  // The save replaced the whole summary, board included; the next board() reads what is left.
  boardCache_.erase(meetingID);
  // Read back: items whose text was ticked before keep their tick in the database.
  std::vector<ActionItem> items;
  try {
    items = database_.loadActionItems(meetingID);
  } catch (const std::exception&) {
    items = actionItems;
  }
  actionItemsCache_[meetingID] = std::make_shared<const std::vector<ActionItem>>(std::move(items));
  bump(summaryRevision);
  if (auto index = indexOf(meetingID)) {
    changeListed(*index, [&](Meeting& m) { m.summaryPreview = doc.overview; });
    // The first notification may have run observers that changed the list.
    if (auto again = indexOf(meetingID)) changeListed(*again, [&](Meeting& m) { m.summaryTitle = doc.headline; });
  }
  return saved;
}

bool MeetingStore::setBoard(const SummaryBoard& board, const UUID& meetingID,
                            const std::optional<std::string>& sourceGenerationID) {
  const auto generation = generationFor(meetingID, sourceGenerationID);
  bool saved = false;
  try {
    database_.saveBoard(board, meetingID, generation);
    saved = true;
  } catch (const std::exception& e) {
    VornLog::persistence.error("board.saveFailed", {{"error", LogValue::error(e)}}, meetingID);
  }
  boardCache_[meetingID] = std::make_shared<const SummaryBoard>(board);
  bump(summaryRevision);
  return saved;
}

void MeetingStore::setPlaybackPosition(std::int64_t positionMs, const UUID& meetingID) {
  try {
    database_.updatePlaybackPosition(positionMs, meetingID);
  } catch (const std::exception&) {
  }
}

void MeetingStore::deleteMeeting(const UUID& meetingID) {
  // A failure after the deletion was recorded is finished by the next launch repair; one
  // before it leaves the meeting in the library, to be listed again at the next launch.
  try {
    database_.deleteMeeting(meetingID);
  } catch (const std::exception&) {
  }
  meetings.update([&](std::vector<Meeting>& list) {
    std::erase_if(list, [&](const Meeting& m) { return m.id == meetingID; });
  });
  transcriptCache_.erase(meetingID);
  clearSummaryCaches(meetingID);
}

void MeetingStore::clearSummaryCaches(const UUID& meetingID) {
  docCache_.erase(meetingID);
  boardCache_.erase(meetingID);
  actionItemsCache_.erase(meetingID);
  bump(summaryRevision);
}

}  // namespace vorn
