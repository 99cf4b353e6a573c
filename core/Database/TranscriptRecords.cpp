/*
 * Maps the rows of speakers, generations, utterances and content revisions to plain records and
 * back. Speakers and utterances are read through a fixed list of names and matching positions, the
 * other two by asking for each name. Values pass through unchecked beyond their type: status and
 * origin texts are not compared with the known ones, and stored words stay undecoded bytes. A
 * column added to a fromRow also belongs in the databaseColumns beside it, or it would be read but
 * not written.
 */
#include "Database/TranscriptRecords.hpp"

namespace vorn {

SpeakerRecord SpeakerRecord::fromRow(const Row& row) {
  // Must list the same columns in the same order as kColumns. Neighbours of the same type are the
  // risk: if "color_index" (4) and "speaker_index" (5) were swapped in one list only, a non-NULL
  // row would still decode, with the two numbers exchanged.
  enum : std::size_t {
    kId,
    kMeetingId,
    kName,
    kIsMe,
    kColorIndex,
    kSpeakerIndex,
    kVoiceprintId,
    kCandidateVoiceprintId
  };
  static constexpr std::string_view kColumns[] = {
      "id", "meeting_id", "name", "is_me", "color_index", "speaker_index", "voiceprint_id", "candidate_voiceprint_id"};
  const Row::Columns c(row, kColumns);
  // A field left out here would silently keep its default from the struct, such as 0 for
  // colorIndex, instead of failing.
  return SpeakerRecord{
      .id = c.get<std::string>(kId),
      .meetingId = c.get<std::string>(kMeetingId),
      .name = c.get<std::string>(kName),
      .isMe = c.get<bool>(kIsMe),
      .colorIndex = c.get<std::int64_t>(kColorIndex),
      .speakerIndex = c.get<std::optional<std::int64_t>>(kSpeakerIndex),
      .voiceprintId = c.get<std::optional<std::string>>(kVoiceprintId),
      .candidateVoiceprintId = c.get<std::optional<std::string>>(kCandidateVoiceprintId),
  };
}

// Absent optionals are listed too, so an insert names every column and stores NULL for them.
RecordColumns SpeakerRecord::databaseColumns() const {
  return {{"id", id},
          {"meeting_id", meetingId},
          {"name", name},
          {"is_me", isMe},
          {"color_index", colorIndex},
          {"speaker_index", speakerIndex},
          {"voiceprint_id", voiceprintId},
          {"candidate_voiceprint_id", candidateVoiceprintId}};
}

// Only runId may be missing; NULL in another column fails the whole row.
GenerationRecord GenerationRecord::fromRow(const Row& row) {
  return GenerationRecord{
      .id = row.get<std::string>("id"),
      .meetingId = row.get<std::string>("meeting_id"),
      .runId = row.get<std::optional<std::string>>("run_id"),
      .status = row.get<std::string>("status"),
      .createdAt = row.get<Date>("created_at"),
  };
}

RecordColumns GenerationRecord::databaseColumns() const {
  return {{"id", id}, {"meeting_id", meetingId}, {"run_id", runId}, {"status", status}, {"created_at", createdAt}};
}

UtteranceRecord UtteranceRecord::fromRow(const Row& row) {
  // Positions run from kId = 0 to kWords = 13 and index the 14 names below, so a new column goes
  // at the same place in both.
  enum : std::size_t { kId, kGenerationId, kSeq, kSpeakerId, kStartMs, kEndMs, kRawText, kAsrConfidence, kLang, kLangConfidence, kProvisional, kEchoOf, kDeletedAt, kWords };
  // Static storage keeps the array's address valid as the key under which the statement remembers
  // the resolved indexes.
  static constexpr std::string_view kColumns[] = {"id", "generation_id", "seq", "speaker_id", "start_ms", "end_ms", "raw_text", "asr_confidence", "lang", "lang_confidence", "provisional", "echo_of", "deleted_at", "words"};
  const Row::Columns c(row, kColumns);
  // The words are copied as bytes, so a damaged list does not stop the utterance from loading;
  // StoredWordList::words reads them later. The struct's default of 1.0 for asrConfidence plays no
  // part here, as the column is required. A row with deleted_at set is read like the others, so
  // leaving such rows out is up to the query or the caller.
  return UtteranceRecord{
      .id = c.get<std::string>(kId),
      .generationId = c.get<std::string>(kGenerationId),
      .seq = c.get<std::int64_t>(kSeq),
      .speakerId = c.get<std::string>(kSpeakerId),
      .startMs = c.get<std::int64_t>(kStartMs),
      .endMs = c.get<std::int64_t>(kEndMs),
      .rawText = c.get<std::string>(kRawText),
      .asrConfidence = c.get<double>(kAsrConfidence),
      .lang = c.get<std::optional<std::string>>(kLang),
      .langConfidence = c.get<std::optional<double>>(kLangConfidence),
      .provisional = c.get<bool>(kProvisional),
      .echoOf = c.get<std::optional<std::string>>(kEchoOf),
      .deletedAt = c.get<std::optional<Date>>(kDeletedAt),
      .words = c.get<std::optional<Blob>>(kWords),
  };
}

// Writes the words exactly as held: bytes read from one row can be stored in another without being
// decoded, and an empty optional stays NULL.
RecordColumns UtteranceRecord::databaseColumns() const {
  return {{"id", id},
          {"generation_id", generationId},
          {"seq", seq},
          {"speaker_id", speakerId},
          {"start_ms", startMs},
          {"end_ms", endMs},
          {"raw_text", rawText},
          {"asr_confidence", asrConfidence},
          {"lang", lang},
          {"lang_confidence", langConfidence},
          {"provisional", provisional},
          {"echo_of", echoOf},
          {"deleted_at", deletedAt},
          {"words", words}};
}

// lexicon_entry_id is read as an integer, unlike the other ids, which are texts.
ContentRevisionRecord ContentRevisionRecord::fromRow(const Row& row) {
  return ContentRevisionRecord{
      .id = row.get<std::string>("id"),
      .utteranceId = row.get<std::string>("utterance_id"),
      .generationId = row.get<std::string>("generation_id"),
      .displayText = row.get<std::string>("display_text"),
      .origin = row.get<std::string>("origin"),
      .lexiconEntryId = row.get<std::optional<std::int64_t>>("lexicon_entry_id"),
      .createdAt = row.get<Date>("created_at"),
  };
}

// Both the utterance and its generation are written, and nothing here checks that they belong
// together; the caller has to pass a matching pair.
RecordColumns ContentRevisionRecord::databaseColumns() const {
  return {{"id", id},
          {"utterance_id", utteranceId},
          {"generation_id", generationId},
          {"display_text", displayText},
          {"origin", origin},
          {"lexicon_entry_id", lexiconEntryId},
          {"created_at", createdAt}};
}

}  // namespace vorn
