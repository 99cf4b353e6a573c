#pragma once
// Whether a finished transcript suggests that its meeting was transcribed in the wrong
// language. The Chinese-mixed engine tags most lines of an English meeting "en"; the
// English engine recognises a Chinese meeting with low confidence. Both signs are read
// over the content (lines neither echoed nor deleted), each line weighted by its duration
// endMs − startMs as stored, unclamped.
//
// Durations and their sums are exact for every pair of 64-bit times (a damaged transcript
// cannot overflow them), so every transcript gets a defined verdict. Pure functions; any
// thread.

#include <cstdint>
#include <optional>

#include "Models/Transcript.hpp"
#include "Models/TranscriptionLanguage.hpp"

namespace vorn::LanguageMismatchPolicy {

// A Chinese-mixed transcript whose English share is above this is flagged.
inline constexpr double englishShareThreshold = 0.6;
// An English transcript whose weighted confidence is below this is flagged.
inline constexpr double confidenceThreshold = 0.85;
// A transcript with less content than this is never flagged.
inline constexpr std::int64_t minContentDurationMs = 60000;

// The share of the content's duration in lines tagged exactly "en"; none when the
// content's durations sum to 0 or less.
std::optional<double> englishShare(const Transcript& transcript);
// The content's recognition confidence, weighted by duration; none when the content's
// durations sum to 0 or less.
std::optional<double> weightedConfidence(const Transcript& transcript);
// The measure that decides for `language`: the English share for chineseMixed, the
// weighted confidence for english, none for european.
std::optional<double> metric(const Transcript& transcript, TranscriptionLanguage language);
// Whether the user should be offered another transcription language: never below
// minContentDurationMs of content nor for european; otherwise when the English share is
// strictly above, or the weighted confidence strictly below, its threshold.
bool shouldPrompt(const Transcript& transcript, TranscriptionLanguage language);

}  // namespace vorn::LanguageMismatchPolicy
