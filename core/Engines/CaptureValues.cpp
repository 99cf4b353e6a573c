/*
 * Gives a capture source its localized display text, by visiting the variant, and its log name, by
 * indexing a table.
 */
#include "Engines/CaptureValues.hpp"

#include "Infra/L10n/VornCoreL10n.hpp"

namespace vorn {

namespace {
// Joins several lambdas into one callable, so std::visit can pick by alternative and a missing
// case does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 14 (the fuzzing build) does not deduce aggregate templates without a guide.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::string CaptureSourceKind::displayName() const {
  return std::visit(
      Overloaded{
          [](const microphoneAndApp& app) { return VornCoreL10n::string("Microphone + %@", {app.appName}); },
          [](const microphoneOnly&) { return VornCoreL10n::string("Microphone only"); },
          [](const microphoneAndSystem&) { return VornCoreL10n::string("Microphone + system audio"); },
      },
      value);
}

std::string_view logTagValue(const CaptureSourceKind& kind) {
  // The order must match the alternatives of Case, since index() picks the entry: microphoneOnly
  // is alternative 1.
  static constexpr std::string_view names[] = {"microphoneAndApp", "microphoneOnly", "microphoneAndSystem"};
  return names[kind.value.index()];
}

}  // namespace vorn
