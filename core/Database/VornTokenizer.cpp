/*
 * Cuts UTF-8 text into search tokens and plugs that cutter into FTS5. registerWith hands SQLite
 * three plain functions, of which tokenizeEntry forwards to tokenize. That one checks the whole
 * text, then walks it once: letters and digits gather in a buffer until something else ends the
 * word, while a Han or kana character is reported at once. Lower-casing uses a table shared by all
 * threads, folding to Simplified a cache each thread owns. Changing either alters the tokens, so
 * an index built before may no longer match new queries.
 */
#include "Database/VornTokenizer.hpp"

#include <sqlite3.h>
#include <unicode/translit.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <memory>
#include <string>
#include <unordered_map>

#include "Database/Connection.hpp"
#include "Database/DatabaseError.hpp"

namespace vorn {

namespace {

// Decodes one scalar at `p`; returns its length, or 0 when the bytes are not valid UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
int decodeScalar(const unsigned char* p, const unsigned char* end, char32_t& out) {
  unsigned char b = p[0];
  if (b < 0x80) {
    out = b;
    return 1;
  }
  int length;
  char32_t min;
  if ((b & 0xE0) == 0xC0) {
    length = 2, out = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    length = 3, out = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    length = 4, out = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (end - p < length) return 0;
  for (int i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E6 BC A2 starts as 0x6, becomes 0x1BC and ends as
    // 0x6F22.
    out = (out << 6) | (p[i] & 0x3F);
  }
  // The least value for the length catches overlong forms: C0 80 decodes to 0, below 0x80. Lead
  // bytes F5 to F7 pass the tests above and fail here, past U+10FFFF.
  if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
  return length;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The ends of each range are included. The kana range takes in its own marks, such as U+30FB,
// while U+3005 lies below it and separates tokens.
bool isUnigram(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F);
}

// The accented Latin block U+00C0–U+024F, worked out once: which scalars are letters
// (Unicode Alphabetic) and their lower-cased UTF-8 (full case mapping, so a scalar may
// lower-case to more than one).
constexpr char32_t kLatinFirst = 0xC0, kLatinLast = 0x24F;
struct LatinTable {
  std::array<bool, kLatinLast - kLatinFirst + 1> alphabetic{};
  std::array<std::string, kLatinLast - kLatinFirst + 1> lower{};
  LatinTable() {
    for (char32_t c = kLatinFirst; c <= kLatinLast; ++c) {
      size_t i = c - kLatinFirst;
      // Not every scalar of the block is a letter: the signs U+00D7 and U+00F7 are not, so they
      // separate words.
      alphabetic[i] = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
      icu::UnicodeString s(static_cast<UChar32>(c));
      // The root locale keeps the result independent of the user's language: U+0130 becomes i and
      // U+0307 here, where Turkish rules would give a bare i.
      s.toLower(icu::Locale::getRoot());
      s.toUTF8String(lower[i]);
    }
  }
};
const LatinTable& latin() {
  static const LatinTable table;
  return table;
}

bool isWord(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return c >= kLatinFirst && c <= kLatinLast && latin().alphabetic[c - kLatinFirst];
}

// Traditional → Simplified per character. ICU transliterators are not safe to share
// between threads, so each thread keeps its own, with its own cache of results.
class SimplifiedCache {
 public:
  // The reference stays good for the thread's life, since entries are never removed and an
  // unordered_map keeps its elements in place when it grows.
  const std::string& simplified(char32_t c) {
    auto it = cache_.find(c);
    if (it != cache_.end()) return it->second;
    icu::UnicodeString s(static_cast<UChar32>(c));
    if (transform()) transform()->transliterate(s);
    std::string bytes;
    s.toUTF8String(bytes);
    if (bytes.empty()) appendUTF8(bytes, c);
    return cache_.emplace(c, std::move(bytes)).first->second;
  }

 private:
  icu::Transliterator* transform() {
    // One attempt per thread: if ICU cannot supply the transform, characters go through unchanged
    // instead of trying again each time.
    if (!attempted_) {
      attempted_ = true;
      UErrorCode status = U_ZERO_ERROR;
      transliterator_.reset(icu::Transliterator::createInstance("Hant-Hans", UTRANS_FORWARD, status));
      if (U_FAILURE(status)) transliterator_.reset();
    }
    return transliterator_.get();
  }
  bool attempted_ = false;
  std::unique_ptr<icu::Transliterator> transliterator_;
  std::unordered_map<char32_t, std::string> cache_;
};

SimplifiedCache& simplifiedCache() {
  thread_local SimplifiedCache cache;
  return cache;
}

bool isValidUTF8(const unsigned char* p, const unsigned char* end) {
  char32_t c;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    int n = decodeScalar(p, end, c);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// FTS5's tokenizer object; the tokenizer has no state, so one static instance serves.
struct Instance {};
Instance gInstance;

int createTokenizer(void*, const char**, int, Fts5Tokenizer** out) {
  *out = reinterpret_cast<Fts5Tokenizer*>(&gInstance);
  return SQLITE_OK;
}
void deleteTokenizer(Fts5Tokenizer*) {}
int tokenizeEntry(Fts5Tokenizer*, void* context, int flags, const char* text, int length,
                  int (*callback)(void*, int, const char*, int, int, int)) {
  return VornTokenizer::tokenize(context, flags, text, length, callback);
}

}  // namespace

int VornTokenizer::tokenize(void* context, int, const char* text, int length,
                            int (*callback)(void*, int, const char*, int, int, int)) {
  if (!text || length <= 0) return SQLITE_OK;
  auto begin = reinterpret_cast<const unsigned char*>(text);
  auto end = begin + length;
  // The loop below relies on this check, because a length of 0 from decodeScalar would leave p
  // where it is. One bad byte anywhere means no tokens at all, not just those before it.
  if (!isValidUTF8(begin, end)) return SQLITE_OK;

  thread_local std::string word;  // reused from call to call, so words rarely allocate
  word.clear();
  int wordStart = 0;
  auto emitWord = [&](int endOffset) {
    int rc = callback(context, 0, word.data(), static_cast<int>(word.size()), wordStart, endOffset);
    word.clear();
    return rc;
  };

  const unsigned char* p = begin;
  while (p < end) {
    int offset = static_cast<int>(p - begin);
    char32_t c;
    int n = *p < 0x80 ? (c = *p, 1) : decodeScalar(p, end, c);
    p += n;
    if (isWord(c)) {
      if (word.empty()) wordStart = offset;
      if (c < 0x80)
        word += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      else
        word += latin().lower[c - kLatinFirst];
    } else if (isUnigram(c)) {
      // The word goes out before the character, so tokens arrive in text order: "Ab漢" gives "ab"
      // for bytes 0 to 2, then "汉" for bytes 2 to 5.
      if (!word.empty())
        if (int rc = emitWord(offset)) return rc;
      const std::string& token = simplifiedCache().simplified(c);
      if (!token.empty())
        if (int rc = callback(context, 0, token.data(), static_cast<int>(token.size()), offset, offset + n))
          return rc;
    } else if (!word.empty()) {
      if (int rc = emitWord(offset)) return rc;
    }
  }
  // A text that ends inside a word has no separator to send that word out.
  if (!word.empty())
    if (int rc = emitWord(length)) return rc;
  return SQLITE_OK;
}

void VornTokenizer::registerWith(Connection& connection) {
  sqlite3* db = connection.handle();
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) throw DatabaseError::fromConnection(db, rc, "SELECT fts5(?1)");
  // FTS5 hands out its interface through this pointer: the call fills api only when the type name
  // matches exactly.
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  // The step's own result is not looked at, since a failed call leaves api null.
  if (!api) throw DatabaseError(SQLITE_ERROR, "the FTS5 module is not available");
  static fts5_tokenizer tokenizer{createTokenizer, deleteTokenizer, tokenizeEntry};
  rc = api->xCreateTokenizer(api, name, nullptr, &tokenizer, nullptr);
  if (rc != SQLITE_OK) throw DatabaseError(rc, "could not register the tokenizer " + std::string(name));
}

}  // namespace vorn
