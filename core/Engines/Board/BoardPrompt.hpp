#pragma once
// The prompts of the board request: the system prompt that describes the seven block forms
// and the rules for choosing and filling them, and the user texts of its two variants.
// Fixed UTF-8 texts; pure, safe on any thread.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::BoardPrompt {

// What the request gives the model: numbered transcript lines, or the summary digest of a
// long meeting.
enum class Input { transcript, digest };

// The component descriptions in the order hero, insights, topics, timeline, followups,
// perspectives, options: a header line, a line feed and a JSON template line each.
extern const std::array<std::string_view, 7> schemas;

// The introduction of `input`, the output form, the components, the rules (with the
// long-meeting limits for a digest), the language line (English for exactly "en") and the
// reference rule of `input`. The glossary block, when there is one, goes after it.
std::string system(std::string_view language, Input input);

// The input of the transcript variant: the title and the numbered lines.
std::string user(const std::string& title, const std::vector<std::string>& lines);

// The input of the digest variant: the title and the digest.
std::string digestUser(const std::string& title, const std::string& digest);

}  // namespace vorn::BoardPrompt
