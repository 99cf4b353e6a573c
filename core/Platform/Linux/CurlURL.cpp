/*
 * Parses and extends URLs with libcurl's URL API, so they are read by the same rules as libcurl's
 * transfers. Parsing refuses blanks and control characters, then keeps libcurl's normalised text
 * and the scheme. Appending parses that text again, adds one percent-encoded segment to the path
 * and returns a new value; a longer relative path is added segment by segment.
 */
#include <curl/curl.h>

#include <memory>

#include "Platform/URLParser.hpp"

namespace vorn {

namespace {

struct URLHandleFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using URLHandle = std::unique_ptr<CURLU, URLHandleFree>;

// libcurl allocates the text, so it is copied and freed here; a part the URL lacks gives none.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string copy(text);
  curl_free(text);
  return copy;
}

bool holdsBlankOrControl(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return true;
  }
  return false;
}

// RFC 3986 path characters minus "/": what a segment may hold as itself.
bool keepsItself(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@':
      return true;
    default:
      return false;
  }
}

// The "/" and "%" are encoded as well: "a b/c" becomes "a%20b%2Fc", and an already encoded "%20"
// becomes "%2520".
void appendEncoded(std::string& out, std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : segment) {
    if (keepsItself(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

}  // namespace

std::optional<ParsedURL> ParsedURL::parse(std::string_view text) {
  // This also refuses NUL, so c_str() below passes the whole text.
  if (text.empty() || holdsBlankOrControl(text)) return std::nullopt;
  URLHandle url(curl_url());
  if (!url) return std::nullopt;
  const std::string copy(text);
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  auto normal = part(url.get(), CURLUPART_URL);
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  if (!normal || !scheme) return std::nullopt;
  return ParsedURL(std::move(*normal), std::move(*scheme));
}

ParsedURL ParsedURL::appendingPathComponent(std::string_view segment) const {
  URLHandle url(curl_url());
  // On failure here or below, the URL comes back unchanged.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text_.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return *this;
  }
  std::string path = part(url.get(), CURLUPART_PATH).value_or("/");
  // Both "/v1" and "/v1/" with "models" give "/v1/models".
  if (path.empty() || path.back() != '/') path += '/';
  appendEncoded(path, segment);
  if (curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return *this;
  auto normal = part(url.get(), CURLUPART_URL);
  return normal ? ParsedURL(std::move(*normal), scheme_) : *this;
}

ParsedURL ParsedURL::appendingPath(std::string_view relativePath) const {
  ParsedURL result = *this;
  while (true) {
    const std::size_t slash = relativePath.find('/');
    // An empty segment only ensures a closing slash: "a//b" ends as "a/b", while "a/" keeps its
    // slash.
    result = result.appendingPathComponent(relativePath.substr(0, slash));
    if (slash == std::string_view::npos) return result;
    relativePath.remove_prefix(slash + 1);
  }
}

}  // namespace vorn
