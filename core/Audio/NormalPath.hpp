#pragma once
// The one spelling under which the audio layer holds a path it is given: absolute, in
// lexically normal form ("." and ".." resolved by name, repeated separators merged) and
// without a trailing separator. "<session>/audio/", "<session>/./audio" and
// "<session>/audio" are then one folder, so the listening file beside it, the mixdown
// gate's key and the waveform sidecar land in one place however a caller spelled it.
// Symbolic links are left as they are. A relative path stays relative only when the
// working folder cannot be read. Pure; safe on any thread.

#include <filesystem>

namespace vorn {

std::filesystem::path normalPath(const std::filesystem::path& path);

}  // namespace vorn
