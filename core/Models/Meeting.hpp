#pragma once
// One meeting of the library, identified by `id`. A plain value: fields public and
// replaceable, equality over all twelve fields (dates as instants; texts under Unicode
// canonical equivalence, but the state's texts and the session path byte for byte).
//
// JSON: an object with the keys "id", "title", "source", "state", "startedAt",
// "createdAt", "durationMs", "summaryPreview", "summaryTitle", "titleIsCustom",
// "language", "sessionPath", written in that order; the three optional texts are left out
// when absent and read as absent when missing or null; every other key is required, with
// nothing filled in. The dates take the form the encoder or decoder is set to.

#include <cstdint>
#include <optional>
#include <string>

#include "Infra/Date.hpp"
#include "Infra/JSON/JsonCoding.hpp"
#include "Infra/UUID.hpp"
#include "Models/MeetingSource.hpp"
#include "Models/MeetingState.hpp"
#include "Models/TranscriptionLanguage.hpp"

namespace vorn {

struct Meeting {
  UUID id{};
  std::string title{};  // the meeting's own title
  MeetingSource source = MeetingSource::manual;
  MeetingState state{};
  Date startedAt{};  // when the conversation took place
  Date createdAt{};  // when it entered the library; lists are ordered by it
  std::int64_t durationMs = 0;
  std::optional<std::string> summaryPreview{};
  std::optional<std::string> summaryTitle{};  // the summary document's headline
  bool titleIsCustom = false;               // the user gave the title by hand
  TranscriptionLanguage language = TranscriptionLanguage::chineseMixed;
  std::optional<std::string> sessionPath{};  // the meeting's audio folder, when there is one

  // `summaryTitle` when the title was not set by hand and `summaryTitle` is present and
  // not empty (blanks count as not empty); otherwise `title`.
  const std::string& displayTitle() const;

  friend bool operator==(const Meeting& a, const Meeting& b);
};

VORN_JSON_CODING(Meeting);

}  // namespace vorn
