#pragma once
// The full-text tokenizer of the library's search index, registered on every connection
// under the name "vorn_unigram". It makes each Han or kana character a token of its own
// (after folding Traditional Chinese to Simplified), runs of ASCII letters and digits and
// of accented Latin letters (U+00C0–U+024F) lower-cased word tokens; everything else
// separates tokens, so Greek, Cyrillic, Hangul and emoji are never indexed. Queries and
// documents are tokenized alike. Stateless and thread-safe.

namespace vorn {

class Connection;

class VornTokenizer {
 public:
  static constexpr const char* name = "vorn_unigram";

  // FTS5's tokenize entry: reports each token of `text` (UTF-8, `length` bytes) through
  // `tokenCallback` with its bytes and the byte range of its source characters, no flags.
  // Returns 0, or the first non-zero code the callback returned (tokenizing stops there).
  // A null text, a length of 0 or less, or invalid UTF-8 yields no tokens and 0.
  static int tokenize(void* context, int tokenization, const char* text, int length,
                      int (*tokenCallback)(void* context, int flags, const char* token, int tokenLength,
                                           int start, int end));

  // Registers the tokenizer with the connection's FTS5 module. Throws DatabaseError.
  static void registerWith(Connection& connection);
};

}  // namespace vorn
