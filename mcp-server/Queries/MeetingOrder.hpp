#pragma once
// The meetings that pass a filter, in the order the server lists them: newest created
// first, the greater id first among equals. One scan of the meetings' ids and creation
// times, then only the entries a page needs are put in order, in memory: cheaper than
// SQLite's sort of every meeting of the library, which no index serves.

#include <cstdint>
#include <string_view>
#include <vector>

#include "Database/Connection.hpp"
#include "Queries/QueryText.hpp"
#include "Queries/TextIndex.hpp"

namespace vorn {

class MeetingOrder {
 public:
  // The meetings `filter` (conditions on "meetings m") lets through. Read inside the
  // caller's read transaction.
  static MeetingOrder read(Connection& connection, const QueryText::Filter& filter);

  std::size_t size() const { return rowids_.size(); }
  // Whether the order was made in memory from times in the stored form, where every id is
  // text and unique. Otherwise SQLite made it.
  bool inMemory() const { return inMemory_; }
  // The meeting's id; only where `inMemory()`.
  std::string_view id(std::uint32_t meeting) const { return ids_.text(meeting); }
  std::int64_t rowid(std::uint32_t meeting) const { return rowids_[meeting]; }
  // Finds the meeting whose id is a text, if it passed the filter.
  class Finder {
   public:
    explicit Finder(const MeetingOrder& order) : order_(order), ids_(order.ids_) {}
    std::optional<std::uint32_t> operator()(std::string_view id) {
      auto text = ids_(id);
      if (!text || order_.inMemory_) return text;
      return order_.rowOfText_[*text];
    }

   private:
    const MeetingOrder& order_;
    TextIndex::Finder ids_;
  };
  // Whether meeting `a` comes before meeting `b`.
  bool before(std::uint32_t a, std::uint32_t b) const {
    if (created_[a] != created_[b]) return created_[a] > created_[b];
    return ids_.text(a) > ids_.text(b);  // only with unique texts: the times are unique otherwise
  }
  // The meetings at positions [from, from + count) of the order, in order; fewer near the
  // end, none past it.
  std::vector<std::uint32_t> range(std::size_t from, std::size_t count) const;

 private:
  TextIndex ids_;
  std::vector<std::int64_t> rowids_;   // meeting i's row id
  std::vector<std::int64_t> created_;  // larger is newer; equal only for equal times
  // Where SQLite made the order (ids may not be text there, and two may read as one
  // text): the first meeting of each text. Empty otherwise: text i is meeting i.
  std::vector<std::uint32_t> rowOfText_;
  bool inMemory_ = true;
};

}  // namespace vorn
