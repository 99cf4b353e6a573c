// The user's corrections of a transcript and ticks of action items. Each is written to
// the database, then mirrored into the cached transcript rather than re-read: re-reading a
// long transcript after every keystroke-sized edit would cost far more than the edit.

#include <algorithm>
#include <cmath>
#include <exception>

#include "Infra/Text/TextTrimming.hpp"
#include "Stores/MeetingStore.hpp"

namespace vorn {

namespace {

using detail::TrimSet;

// A transcript change that applies `change` to the first element of `list` (utterances or
// speakers) with this id, and reports whether there was one.
template <class T, class F>
auto onFirst(std::vector<T> Transcript::*list, const UUID& id, F change) {
  return [list, id, change](Transcript& transcript) {
    for (T& element : transcript.*list) {
      if (element.id == id) {
        change(element);
        return true;
      }
    }
    return false;
  };
}

template <class F>
auto onUtterance(const UUID& id, F change) {
  return onFirst(&Transcript::utterances, id, std::move(change));
}

template <class F>
auto onSpeaker(const UUID& id, F change) {
  return onFirst(&Transcript::speakers, id, std::move(change));
}

// Runs one database write whose failure the edits ignore: the mirror shows the edit all the
// same, and the stored transcript wins again at the next re-read.
template <class F>
void writeIgnoringFailure(F&& write) {
  try {
    write();
  } catch (const std::exception&) {
  }
}

// The current instant in whole milliseconds (halves away from zero), the precision the
// database keeps, so that the mirrored mark equals the stored one.
Date nowInWholeMilliseconds() {
  return Date::fromMillisecondsSince1970(std::llround(Date::now().timeIntervalSince1970() * 1000.0));
}

}  // namespace

void MeetingStore::mutateTranscript(const UUID& meetingID, const std::function<bool(Transcript&)>& change) {
  if (auto cached = transcriptCache_.find(meetingID); cached != transcriptCache_.end()) {
    // Readers may hold the cached value: change a copy.
    Transcript copy = *cached->second;
    if (change(copy)) {
      cached->second = std::make_shared<const Transcript>(std::move(copy));
    } else {
      rereadTranscript(meetingID);
    }
  }
  bump(transcriptRevision);
}

void MeetingStore::editUtterance(const UUID& meetingID, const UUID& utteranceID, const std::string& newText) {
  const std::string text(detail::trimmed(newText, TrimSet::blanksAndLineBreaks));
  if (text.empty()) return;
  writeIgnoringFailure([&] { database_.editUtterance(meetingID, utteranceID, text); });
  mutateTranscript(meetingID, onUtterance(utteranceID, [&](Utterance& u) {
    if (text == u.rawText) {
      u.editedText.reset();
    } else {
      u.editedText = text;
    }
  }));
}

void MeetingStore::revertUtterance(const UUID& meetingID, const UUID& utteranceID) {
  writeIgnoringFailure([&] { database_.revertUtterance(meetingID, utteranceID); });
  mutateTranscript(meetingID, onUtterance(utteranceID, [](Utterance& u) { u.editedText.reset(); }));
}

void MeetingStore::deleteUtterance(const UUID& meetingID, const UUID& utteranceID) {
  const Date at = nowInWholeMilliseconds();
  writeIgnoringFailure([&] { database_.deleteUtterance(meetingID, utteranceID, at); });
  mutateTranscript(meetingID, onUtterance(utteranceID, [&](Utterance& u) { u.deletedAt = at; }));
}

void MeetingStore::restoreUtterance(const UUID& meetingID, const UUID& utteranceID) {
  writeIgnoringFailure([&] { database_.restoreUtterance(meetingID, utteranceID); });
  mutateTranscript(meetingID, onUtterance(utteranceID, [](Utterance& u) { u.deletedAt.reset(); }));
}

void MeetingStore::renameSpeaker(const UUID& meetingID, const UUID& speakerID, const std::string& name) {
  const std::string newName(detail::trimmed(name, TrimSet::blanks));
  if (newName.empty()) return;
  std::optional<std::string> oldName;
  if (auto current = transcript(meetingID)) {
    if (const Speaker* speaker = current->speaker(speakerID)) oldName = speaker->name;
  }
  writeIgnoringFailure([&] { database_.renameSpeaker(meetingID, speakerID, newName); });
  mutateTranscript(meetingID, onSpeaker(speakerID, [&](Speaker& s) {
    // Named by hand, the speaker is no longer any known person, confirmed or suggested.
    s.name = newName;
    s.voiceprintID.reset();
    s.candidateVoiceprintID.reset();
  }));
  if (oldName && *oldName != newName) {
    // Read now: the host may have set or replaced the hook at any time.
    if (SpeakerRenamedHook hook = onSpeakerRenamed) hook(meetingID, *oldName, newName);
  }
}

void MeetingStore::mergeSpeaker(const UUID& meetingID, const UUID& source, const UUID& target) {
  if (source == target) return;
  writeIgnoringFailure([&] { database_.mergeSpeaker(meetingID, source, target); });
  mutateTranscript(meetingID, [&](Transcript& t) {
    auto isSpeaker = [&](const UUID& id) { return t.speaker(id) != nullptr; };
    if (!isSpeaker(target) || !isSpeaker(source)) return false;
    for (Utterance& u : t.utterances) {
      if (u.speakerID == source) u.speakerID = target;
    }
    for (auto it = t.speakers.begin(); it != t.speakers.end(); ++it) {
      if (it->id == source) {
        t.speakers.erase(it);
        break;
      }
    }
    return true;
  });
}

void MeetingStore::assignSpeaker(const UUID& meetingID, const UUID& speakerID, const std::optional<UUID>& voiceprintID,
                                 const std::string& name) {
  const std::string newName(detail::trimmed(name, TrimSet::blanks));
  if (newName.empty()) return;
  writeIgnoringFailure([&] { database_.assignSpeaker(meetingID, speakerID, voiceprintID, newName); });
  mutateTranscript(meetingID, onSpeaker(speakerID, [&](Speaker& s) {
    s.name = newName;
    s.voiceprintID = voiceprintID;
    s.candidateVoiceprintID.reset();
  }));
}

void MeetingStore::clearSpeakerCandidate(const UUID& meetingID, const UUID& speakerID) {
  writeIgnoringFailure([&] { database_.clearSpeakerCandidate(meetingID, speakerID); });
  mutateTranscript(meetingID, onSpeaker(speakerID, [](Speaker& s) { s.candidateVoiceprintID.reset(); }));
}

void MeetingStore::toggleActionItem(const UUID& meetingID, const UUID& itemID) {
  std::vector<ActionItem> items = *actionItems(meetingID);
  auto item = std::find_if(items.begin(), items.end(), [&](const ActionItem& i) { return i.id == itemID; });
  if (item == items.end()) return;
  item->done = !item->done;
  const bool done = item->done;
  writeIgnoringFailure([&] { database_.setActionItemDone(itemID, done); });
  actionItemsCache_[meetingID] = std::make_shared<const std::vector<ActionItem>>(std::move(items));
  bump(summaryRevision);
}

}  // namespace vorn
