/*
 * Cuts typed text at white space, quotes the pieces into one FTS5 query, and tests whether FTS5
 * accepts a query. The pieces are views into the caller's text, so that text must outlive them;
 * matchPattern copies them into a string of its own. The test stands apart from both: it runs the
 * query on one in-memory index, built on first use, kept afterwards and shared by all threads
 * behind a lock.
 */
#include "Database/VornSearch.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>
#include <mutex>
#include <vector>

#include "Database/Connection.hpp"
#include "Database/DatabaseError.hpp"
#include "Database/VornTokenizer.hpp"

namespace vorn {

bool VornSearch::isMalformedPattern(std::string_view pattern) {
  static std::mutex mutex;
  static std::unique_ptr<Connection> probe;
  std::lock_guard lock(mutex);
  try {
    if (!probe) {
      Configuration configuration;
      configuration.prepareDatabase = {[](Connection& db) { VornTokenizer::registerWith(db); }};
      auto connection = Connection::open(":memory:", configuration, Connection::Role::writer);
      connection->execute("CREATE VIRTUAL TABLE probe USING fts5(text, tokenize = 'vorn_unigram')");
      // Stored only once its table exists, so a failed set-up leaves probe null and the next call
      // tries again.
      probe = std::move(connection);
    }
  } catch (const DatabaseError&) {
    return false;  // nothing to tell by: the caller's error stands
  }
  try {
    probe->cachedStatement("SELECT 1 FROM probe WHERE probe MATCH ?").execute({std::string(pattern)});
    return false;
  } catch (const DatabaseError&) {
    return true;
  }
}

std::vector<std::string_view> VornSearch::terms(std::string_view text) {
  std::vector<std::string_view> pieces;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0, pieceStart = -1;
  while (i < length) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    bool space = c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
    if (space) {
      if (pieceStart >= 0) pieces.push_back(text.substr(pieceStart, at - pieceStart));
      pieceStart = -1;
    } else if (pieceStart < 0) {
      pieceStart = at;
    }
  }
  if (pieceStart >= 0) pieces.push_back(text.substr(pieceStart));
  return pieces;
}

std::optional<std::string> VornSearch::matchPattern(std::string_view text) {
  const std::vector<std::string_view> pieces = terms(text);
  if (pieces.empty()) return std::nullopt;

  std::string pattern;
  for (auto piece : pieces) {
    if (!pattern.empty()) pattern += ' ';
    pattern += '"';
    for (char ch : piece) {
      if (ch == '"') pattern += '"';
      pattern += ch;
    }
    pattern += '"';
  }
  // Outside the closing quote, where FTS5 reads it as the prefix mark; inside, it would be part of
  // the phrase.
  pattern += '*';
  return pattern;
}

}  // namespace vorn
