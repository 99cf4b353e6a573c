#pragma once
// The library backup: the whole library database as one JSON document ("vorn-backup",
// version 2): every meeting, newest created first, with its active transcript, summary
// document, board and action items. Nothing of the audio: a meeting carries only its
// session path. The exporter produces bytes and writes no file.
//
// The document is compact, its keys sorted at every level, every date an ISO 8601 UTC
// date-time with whole seconds ("2025-03-01T08:30:00Z"), every "/" written "\/", and
// text outside ASCII as UTF-8.

#include <optional>
#include <string>
#include <vector>

#include "Database/AppDatabase.hpp"

namespace vorn {

struct BackupExporter {
  struct MeetingBackup {
    Meeting meeting{};
    std::optional<Transcript> transcript{};  // none: never transcribed
    std::optional<SummaryDoc> doc{};         // none: no readable document
    std::optional<SummaryBoard> board{};     // none: no readable board
    std::vector<ActionItem> actionItems{};
    friend bool operator==(const MeetingBackup&, const MeetingBackup&) = default;
  };

  struct VornBackup {
    std::string format = "vorn-backup";
    std::int64_t version = 2;
    Date exportedAt{};
    std::vector<MeetingBackup> meetings{};
    friend bool operator==(const VornBackup&, const VornBackup&) = default;
  };

  // The backup document of `database` as of `now` ("export" is a C++ keyword, hence the
  // name). Synchronous: 1 + 4 × meetings reads,
  // no transaction held across them. Throws the first read error (no partial document)
  // or JSONEncodingError for a value JSON cannot carry (a non-finite number).
  static std::string exportFrom(const AppDatabase& database, Date now);

  // The encoder settings of the document.
  static JsonEncodingOptions encodingOptions();
  // Reads a document back (dates as written; any "format" and "version");
  // throws JSONDecodingError.
  static VornBackup decode(std::string_view bytes);
};

VORN_JSON_CODING(BackupExporter::MeetingBackup);
VORN_JSON_CODING(BackupExporter::VornBackup);

}  // namespace vorn
