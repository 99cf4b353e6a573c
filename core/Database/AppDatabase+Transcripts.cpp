// Versioned transcripts: saving a transcription as a new generation, carrying the user's
// revisions and deletion marks over to it, and loading the active generation back.

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "Engines/TextSimilarity.hpp"
#include "Database/AppDatabase.hpp"
#include "Database/SearchIndexRows.hpp"
#include "Database/StoredWordList.hpp"
#include "Database/TranscriptRecords.hpp"
#include "Models/CanonicalText.hpp"

namespace vorn {

namespace {

// A transcription is stored beside the active one, takes over what the user did to the old text,
// and only then becomes active, all in one write. A generation goes from "staging" to "active" to
// "archived", and the archived one is deleted by the next save, so one earlier version remains.
// Speaker rows belong to the meeting and are shared by its generations; utterances and revisions
// belong to one generation. Loading follows the active generation and lays the user's latest
// revisions over the raw text.
constexpr const char* kActiveGeneration =
    "SELECT * FROM generations WHERE meeting_id = ? AND status = 'active' LIMIT 1";

std::optional<std::string> optionalIDText(const std::optional<UUID>& id) {
  if (!id) return std::nullopt;
  return id->uuidString();
}

// Text that does not parse as a UUID gives no ID, just like a null column.
std::optional<UUID> optionalUUID(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return UUID::parse(*text);
}

// The me-flag must agree in every case. A speaker with a voice cluster index matches only a row
// with the same index, whatever the colours; one without an index is compared by colour, and only
// with rows that have no index either.
bool matchesByIdentity(const Speaker& s, const SpeakerRecord& r) {
  if (r.isMe != s.isMe) return false;
  if (s.speakerIndex) return r.speakerIndex == s.speakerIndex;
  return !r.speakerIndex && r.colorIndex == s.colorIndex;
}

// The speaker row a transcript speaker takes: the first row of the same identity
// (me-flag with voice cluster, or me-flag and colour without one), else the first of the
// same name, else none.
const SpeakerRecord* matchingSpeakerRow(const Speaker& s, const std::vector<SpeakerRecord>& rows) {
  // All rows are tried by identity before any is tried by name, so an identity match further down
  // the list beats a name match at its top.
  for (const auto& r : rows)
    if (matchesByIdentity(s, r)) return &r;
  for (const auto& r : rows)
    if (canonicallyEqual(r.name, s.name)) return &r;
  return nullptr;
}

// The new utterance that best continues `old`: at least 60 % of the longer one's time in
// common and raw texts at least 80 % alike; the highest sum of both wins, the earlier on
// a tie. The time test is cheap and runs first; the text similarity only for candidates
// that pass it.
const UtteranceRecord* bestMatch(const UtteranceRecord& old, const std::vector<UtteranceRecord>& candidates) {
  const UtteranceRecord* best = nullptr;
  double bestScore = 0;
  const std::int64_t oldLength = old.endMs - old.startMs;
  for (const auto& n : candidates) {
    // The common span runs from the later start to the earlier end. It is zero or negative when
    // the two only touch or lie apart, and such candidates are dropped.
    const std::int64_t overlap = std::min(old.endMs, n.endMs) - std::max(old.startMs, n.startMs);
    if (overlap < 1) continue;
    const std::int64_t longest = std::max<std::int64_t>({1, oldLength, n.endMs - n.startMs});
    // For an old line at 1000–5000 ms and a new one at 2000–6000 ms, 3000 ms are shared and the
    // longer is 4000 ms, giving 0.75, which passes. A new line at 3000–7000 ms shares 2000 ms,
    // gives 0.5 and fails. Dividing by the longer line keeps a short fragment from matching a long
    // line that merely contains it.
    const double ratio = static_cast<double>(overlap) / static_cast<double>(longest);
    if (ratio < 0.6) continue;
    const double similarity = TextSimilarity::normalized(old.rawText, n.rawText);
    if (similarity < 0.8) continue;
    const double score = ratio + similarity;
    // The strict comparison keeps the earlier candidate on equal scores, so the order of
    // `candidates` matters.
    if (!best || score > bestScore) {
      best = &n;
      bestScore = score;
    }
  }
  // The pointer leads into `candidates` and holds only while the caller keeps that vector
  // unchanged.
  return best;
}

// The rows of the transcript's utterances under new ids, in transcript order.
std::vector<UtteranceRecord> newUtteranceRows(const Transcript& transcript, const std::string& generationID,
                                              const std::unordered_map<std::string, std::string>& speakerMap,
                                              const std::string& fallbackSpeaker) {
  // Every utterance gets its id before any row is made, so that an echo can name a later
  // line. Two utterances with one id share the new one and the second insert fails.
  std::unordered_map<UUID, std::string> utteranceMap;
  utteranceMap.reserve(transcript.utterances.size());
  // New IDs are needed because the previous generation stays in the table with its own rows, and
  // saving a loaded transcript again would otherwise reuse them.
  for (const auto& u : transcript.utterances) utteranceMap[u.id] = UUID::random().uuidString();

  std::vector<UtteranceRecord> rows;
  rows.reserve(transcript.utterances.size());
  for (std::size_t i = 0; i < transcript.utterances.size(); ++i) {
    const Utterance& u = transcript.utterances[i];
    auto speaker = speakerMap.find(u.speakerID.uuidString());
    std::optional<std::string> echoOf;
    // An echo whose target is not part of this transcript is stored without a target rather than
    // with an ID that no new row has.
    if (u.echoOf) {
      auto target = utteranceMap.find(*u.echoOf);
      if (target != utteranceMap.end()) echoOf = target->second;
    }
    // seq is the position in the transcript, and loading sorts by it. The utterance's editedText
    // is not read here: user edits are kept as content revisions, which carryUserWork copies and
    // loadTranscript puts back.
    rows.push_back(UtteranceRecord{
        .id = utteranceMap.at(u.id),
        .generationId = generationID,
        .seq = static_cast<std::int64_t>(i),
        .speakerId = speaker != speakerMap.end() ? speaker->second : fallbackSpeaker,
        .startMs = u.startMs,
        .endMs = u.endMs,
        .rawText = u.rawText,
        .asrConfidence = u.asrConfidence,
        .lang = u.lang,
        .langConfidence = std::nullopt,
        .provisional = false,
        .echoOf = std::move(echoOf),
        .deletedAt = u.deletedAt,
        .words = StoredWordList::columnValue(u.words),
    });
  }
  return rows;
}

// Brings revisions and then deletion marks from the previous generation to the new one, pairing
// lines with bestMatch because their IDs differ. The rows in `fresh` must already be inserted,
// since the revisions refer to them and the marks are set by UPDATE. What finds no partner is
// reported, not raised as an error: with three revisions and two matches, `migrated` is 2 and
// `unmigrated` holds the third text.
void carryUserWork(Connection& db, const GenerationRecord& previous, const std::string& generationID, Date now,
                   const std::vector<UtteranceRecord>& fresh, AppDatabase::RevisionMigrationReport& report) {
  auto oldRows =
      db.fetchRecords<UtteranceRecord>("SELECT * FROM utterances WHERE generation_id = ?", {previous.id});
  // The map points into oldRows, so that vector must not grow or be reordered while the map and
  // the list below are in use.
  std::unordered_map<std::string, const UtteranceRecord*> byID;
  byID.reserve(oldRows.size());
  for (const auto& row : oldRows) byID.emplace(row.id, &row);

  // Revisions are taken in the old utterances' order, so `unmigrated` reads like the
  // transcript and the outcome does not depend on hash order.
  auto revisions = SearchIndexRows::latestUserRevisions(db, previous.id);
  std::vector<std::pair<const UtteranceRecord*, const ContentRevisionRecord*>> ordered;
  for (const auto& [utteranceID, revision] : revisions) {
    // A revision whose utterance is not among the old rows is passed over and not counted.
    auto old = byID.find(utteranceID);
    if (old != byID.end()) ordered.emplace_back(old->second, &revision);
  }
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first->seq < b.first->seq; });

  for (const auto& [old, revision] : ordered) {
    const UtteranceRecord* match = bestMatch(*old, fresh);
    if (!match) {
      report.unmigrated.push_back(revision->displayText);
      continue;
    }
    // The copy gets its own ID and the time of this save, but keeps the origin and lexicon entry,
    // so the carried revision is still known for what it was.
    db.insert(ContentRevisionRecord{.id = UUID::random().uuidString(),
                                    .utteranceId = match->id,
                                    .generationId = generationID,
                                    .displayText = revision->displayText,
                                    .origin = revision->origin,
                                    .lexiconEntryId = revision->lexiconEntryId,
                                    .createdAt = now});
    ++report.migrated;
  }

  // Deletion marks are matched separately from revisions, so a line that was both edited and
  // deleted brings over both.
  for (const auto& old : oldRows) {
    if (!old.deletedAt) continue;
    const UtteranceRecord* match = bestMatch(old, fresh);
    if (!match) {
      ++report.unmigratedDeletions;
      continue;
    }
    // The original deletion time is written, not the time of this save.
    db.execute("UPDATE utterances SET deleted_at = ? WHERE id = ?", {*old.deletedAt, match->id});
    ++report.migratedDeletions;
  }
}

}  // namespace

AppDatabase::RevisionMigrationReport AppDatabase::saveTranscript(const Transcript& transcript,
                                                                 const UUID& meetingID) const {
  // A null hook converts to an empty function, which the test before the call skips.
  return saveTranscript(transcript, meetingID, nullptr);
}

// The steps depend on their order: speaker rows first, as utterances name them, then the staging
// generation, its utterances, the user's work, the hook and finally the switch. An exception at
// any step leaves before the later ones run, the new generation not yet being active until the
// switch.
AppDatabase::RevisionMigrationReport AppDatabase::saveTranscript(const Transcript& transcript, const UUID& meetingID,
                                                                 const PreSwitchHook& preSwitchHook) const {
  const std::string meeting = meetingID.uuidString();
  return writer->write([&](Connection& db) {
    const Date now = Date::now();
    RevisionMigrationReport report;
    // Empty on a meeting's first transcription; then there is nothing to carry over or archive.
    auto previous = db.fetchRecord<GenerationRecord>(kActiveGeneration, {meeting});

    auto speakerRows = db.fetchRecords<SpeakerRecord>("SELECT * FROM speakers WHERE meeting_id = ?", {meeting});
    std::unordered_map<std::string, std::string> speakerMap;
    std::string fallbackSpeaker;
    for (const Speaker& s : transcript.speakers) {
      std::string rowID;
      // A matched row is reused without an update, so its stored name stays even if the transcript
      // calls the speaker something else. Utterances of older generations that share the row are
      // not affected.
      if (const SpeakerRecord* match = matchingSpeakerRow(s, speakerRows)) {
        rowID = match->id;
      } else {
        // The new row is not added to speakerRows, so a later speaker in this transcript cannot be
        // merged into it, even under the same name.
        rowID = UUID::random().uuidString();
        db.insert(SpeakerRecord{.id = rowID,
                                .meetingId = meeting,
                                .name = s.name,
                                .isMe = s.isMe,
                                .colorIndex = s.colorIndex,
                                .speakerIndex = s.speakerIndex,
                                .voiceprintId = optionalIDText(s.voiceprintID),
                                .candidateVoiceprintId = optionalIDText(s.candidateVoiceprintID)});
      }
      // The first speaker takes the utterances whose speaker is not in the transcript's list. This
      // line must come before the next, which moves rowID away.
      if (fallbackSpeaker.empty()) fallbackSpeaker = rowID;
      speakerMap[s.id.uuidString()] = std::move(rowID);
    }

    const std::string generationID = UUID::random().uuidString();
    // As "staging" the generation is not found by kActiveGeneration, so it can be filled while the
    // previous one still counts as active.
    db.insert(GenerationRecord{generationID, meeting, std::nullopt, "staging", now});
    const auto fresh = newUtteranceRows(transcript, generationID, speakerMap, fallbackSpeaker);
    for (const auto& row : fresh) db.insert(row);

    if (previous) carryUserWork(db, *previous, generationID, now, fresh, report);
    // The hook sees the new rows and the carried work in the same write, while the previous
    // generation is still the active one.
    if (preSwitchHook) preSwitchHook(db);

    // Old archives go before the previous generation is archived; the other way round, this DELETE
    // would take that one too. Archiving it before activating the new one means there are never
    // two active generations.
    db.execute("DELETE FROM generations WHERE meeting_id = ? AND status = 'archived'", {meeting});
    if (previous) db.execute("UPDATE generations SET status = 'archived' WHERE id = ?", {previous->id});
    db.execute("UPDATE generations SET status = 'active' WHERE id = ?", {generationID});
    // The rebuild is given the meeting and no generation, so it comes after the switch.
    SearchIndexRows::rebuildSearchIndex(db, meeting);
    return report;
  });
}

// Gives nothing if the meeting has no active generation. Lines marked deleted are returned as
// well, with their deletedAt, so callers have to filter them if they want only visible text.
std::optional<Transcript> AppDatabase::loadTranscript(const UUID& meetingID) const {
  const std::string meeting = meetingID.uuidString();
  return writer->read([&](Connection& db) -> std::optional<Transcript> {
    auto generation = db.fetchRecord<GenerationRecord>(kActiveGeneration, {meeting});
    if (!generation) return std::nullopt;
    auto speakerRows =
        db.fetchRecords<SpeakerRecord>("SELECT * FROM speakers WHERE meeting_id = ? ORDER BY rowid", {meeting});
    auto rows = db.fetchRecords<UtteranceRecord>("SELECT * FROM utterances WHERE generation_id = ? ORDER BY seq",
                                                 {generation->id});
    auto revisions = SearchIndexRows::latestUserRevisions(db, generation->id);

    // The keys borrow each row's speakerId. The loop at the end moves other strings out of the
    // rows but leaves this one in place, so the views stay valid.
    std::unordered_map<std::string_view, bool> used;
    for (const auto& row : rows) used[row.speakerId] = true;

    Transcript transcript;
    std::unordered_map<std::string, UUID> speakerIDs;
    for (const auto& r : speakerRows) {
      // Speaker rows outlive the generation that made them; those with no utterance in this one
      // are left out.
      if (!used.count(r.id)) continue;
      Speaker speaker{.id = UUID::parse(r.id).value_or(UUID::random()),
                      .name = r.name,
                      .isMe = r.isMe,
                      .colorIndex = r.colorIndex,
                      .speakerIndex = r.speakerIndex,
                      .voiceprintID = optionalUUID(r.voiceprintId),
                      .candidateVoiceprintID = optionalUUID(r.candidateVoiceprintId)};
      // The ID actually given to the speaker is remembered, not parsed again later: if the stored
      // text is no UUID, a random one was chosen, and the utterances must refer to that same
      // value.
      speakerIDs.emplace(r.id, speaker.id);
      transcript.speakers.push_back(std::move(speaker));
    }

    transcript.utterances.reserve(rows.size());
    for (auto& row : rows) {
      // An utterance whose speaker was not loaded goes to the first speaker in the list, or gets a
      // random ID if there is none.
      auto speaker = speakerIDs.find(row.speakerId);
      UUID speakerID = speaker != speakerIDs.end() ? speaker->second
                       : transcript.speakers.empty() ? UUID::random()
                                                     : transcript.speakers.front().id;
      // The raw text always stays in rawText; a user revision only adds editedText beside it, and
      // without one that field is empty.
      auto revision = revisions.find(row.id);
      std::vector<Word> words;
      if (row.words) {
        std::string_view bytes(reinterpret_cast<const char*>(row.words->data()), row.words->size());
        // Words that do not decode become an empty list, so the utterance still loads, only
        // without word times.
        words = StoredWordList::words(bytes).value_or(std::vector<Word>{});
      }
      transcript.utterances.push_back(Utterance{
          .id = UUID::parse(row.id).value_or(UUID::random()),
          .speakerID = speakerID,
          .startMs = row.startMs,
          .endMs = row.endMs,
          .rawText = std::move(row.rawText),
          .editedText = revision != revisions.end() ? std::optional(revision->second.displayText) : std::nullopt,
          .asrConfidence = row.asrConfidence,
          .lang = std::move(row.lang),
          .echoOf = optionalUUID(row.echoOf),
          .deletedAt = row.deletedAt,
          .words = std::move(words),
      });
    }
    return transcript;
  });
}

}  // namespace vorn
