// The library screen's side of the meeting store: the grouped list, search, renaming, and
// the operations on the whole library (delete everything, back it up).

#include <exception>

#include "Database/BackupExporter.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Infra/Text/TextTrimming.hpp"
#include "Stores/MeetingStore.hpp"

namespace vorn {

namespace {

std::vector<MeetingSearchResult> searchLibrary(const AppDatabase& database, std::string_view query) {
  const std::string_view text = detail::trimmed(query, detail::TrimSet::blanks);
  if (text.empty()) return {};
  try {
    return database.search(text);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::vector<MeetingSection> MeetingStore::groupedMeetings(LibraryTab tab) const {
  // The instant and the calendar are read once per call, so that one list is grouped
  // against one day even when the call straddles midnight.
  const auto calendar = userCalendar();
  return groupMeetings(meetings.value(), tab, Date::now(), *calendar);
}

std::vector<MeetingSearchResult> MeetingStore::search(std::string_view query) const {
  return searchLibrary(database_, query);
}

Task<std::vector<MeetingSearchResult>> MeetingStore::searchInBackground(std::string query) const {
  return Task<std::vector<MeetingSearchResult>>(
      [database = database_, query = std::move(query)] { return searchLibrary(database, query); });
}

void MeetingStore::rename(const UUID& meetingID, const std::string& title) {
  const bool listed =
      writeListed(meetingID, [&] { database_.renameMeeting(meetingID, title); }, [&](Meeting& m) { m.title = title; });
  if (!listed) return;
  // A second notification; the first may have run observers that changed the list.
  if (auto again = indexOf(meetingID)) changeListed(*again, [](Meeting& m) { m.titleIsCustom = true; });
}

bool MeetingStore::deleteAll() {
  VornLog::persistence.notice(
      "deleteAll", {{"meetings", LogValue::count(static_cast<std::int64_t>(meetings.value().size()))}}, std::nullopt,
      true);
  std::exception_ptr failure;
  try {
    database_.deleteAllData(sessionsRoot_);
  } catch (...) {
    failure = std::current_exception();
  }
  // The user asked for the logs to go with the library, whether or not all of it went.
  VornLog::purgeFileSink();

  std::vector<Meeting> remaining;
  if (failure) {
    // Logged after the purge so that the failure is on record. Whatever was deleted stays
    // deleted; the list shows what the library still holds instead of looking emptied.
    VornLog::persistence.error("deleteAll.failed", {{"error", LogValue::error(failure)}});
    try {
      remaining = database_.fetchAllMeetings();
    } catch (const std::exception&) {
    }
  }
  meetings.set(std::move(remaining));
  transcriptCache_.clear();
  docCache_.clear();
  boardCache_.clear();
  actionItemsCache_.clear();
  bump(summaryRevision);
  return !failure;
}

std::string MeetingStore::exportBackup() const { return BackupExporter::exportFrom(database_, Date::now()); }

}  // namespace vorn
