#pragma once
// Absolute URLs as the HTTP layer (libcurl) reads them: parsing with a scheme required,
// and appending path segments. Pure functions; safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace vorn {

class ParsedURL {
 public:
  // The URL when `text` is an absolute URL ("scheme://…", or "file:/path") that libcurl's
  // parser accepts, whatever its scheme; none otherwise. Text holding a blank or a control
  // character never parses.
  static std::optional<ParsedURL> parse(std::string_view text);

  // The URL in libcurl's normal form (the scheme in lower case).
  const std::string& text() const { return text_; }
  // The scheme in lower case ("https").
  const std::string& scheme() const { return scheme_; }

  // This URL with `segment` added to its path as one segment: joined with a single "/"
  // and percent-encoded, so "/", "?", "#", "%" and blanks in it stay part of the segment.
  // Query and fragment stay as they are.
  ParsedURL appendingPathComponent(std::string_view segment) const;
  // The same for a relative path: each part between "/" is one segment.
  ParsedURL appendingPath(std::string_view relativePath) const;

  friend bool operator==(const ParsedURL&, const ParsedURL&) = default;

 private:
  ParsedURL(std::string text, std::string scheme) : text_(std::move(text)), scheme_(std::move(scheme)) {}

  std::string text_;
  std::string scheme_;
};

}  // namespace vorn
