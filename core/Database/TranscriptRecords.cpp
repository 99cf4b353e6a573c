#include "Database/TranscriptRecords.hpp"

namespace vorn {

SpeakerRecord SpeakerRecord::fromRow(const Row& row) {
  return SpeakerRecord{
      .id = row.get<std::string>("id"),
      .meetingId = row.get<std::string>("meeting_id"),
      .name = row.get<std::string>("name"),
      .isMe = row.get<bool>("is_me"),
      .colorIndex = row.get<std::int64_t>("color_index"),
      .speakerIndex = row.get<std::optional<std::int64_t>>("speaker_index"),
      .voiceprintId = row.get<std::optional<std::string>>("voiceprint_id"),
      .candidateVoiceprintId = row.get<std::optional<std::string>>("candidate_voiceprint_id"),
  };
}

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
  return UtteranceRecord{
      .id = row.get<std::string>("id"),
      .generationId = row.get<std::string>("generation_id"),
      .seq = row.get<std::int64_t>("seq"),
      .speakerId = row.get<std::string>("speaker_id"),
      .startMs = row.get<std::int64_t>("start_ms"),
      .endMs = row.get<std::int64_t>("end_ms"),
      .rawText = row.get<std::string>("raw_text"),
      .asrConfidence = row.get<double>("asr_confidence"),
      .lang = row.get<std::optional<std::string>>("lang"),
      .langConfidence = row.get<std::optional<double>>("lang_confidence"),
      .provisional = row.get<bool>("provisional"),
      .echoOf = row.get<std::optional<std::string>>("echo_of"),
      .deletedAt = row.get<std::optional<Date>>("deleted_at"),
      .words = row.get<std::optional<Blob>>("words"),
  };
}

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
