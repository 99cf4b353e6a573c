#pragma once
// Fills the printf-style placeholders of a localized text with values, without ever
// handing a translated format to printf: a translation with a wrong or extra placeholder
// yields a wrong-looking text, never a crash or a read of memory it does not own.
//
//   %@                a value as text
//   %d %i %u          an integer, with the length forms h, hh, l, ll, q, z, t, j
//   %f %.Nf           a number, six fraction digits unless N is given
//   %1$@ %2$lld ...   the value at that position (1-based) instead of the next one
//   %%                a percent sign
//
// Flags "-", "+", " ", "0" and a field width apply as in printf. A value of another kind
// than its placeholder asks for is shown in that kind's plain form (a text as itself, an
// integer in decimal, a number rounded toward zero for an integer placeholder). A
// placeholder with no value left, or of a form not listed, is kept as written.
// Pure function; safe on any thread.

#include <span>
#include <string>
#include <string_view>

#include "Infra/L10n/VornCoreL10n.hpp"

namespace vorn {

std::string formatLocalized(std::string_view format, std::span<const L10nArg> values);

}  // namespace vorn
