#pragma once
// The catalog of downloadable model packs. For now it holds the user's choice of download
// hosts; the packs themselves are added with the model-packs subsystem.

#include <array>
#include <string_view>

#include "Infra/JSON/RawValueEnum.hpp"

namespace vorn::ModelCatalog {

// Which hosts model packs are fetched from. Raw values "auto", "hf", "mirror" (the case
// names; `auto` is a keyword, so its identifier carries a trailing underscore).
enum class DownloadSource { auto_, hf, mirror };

}  // namespace vorn::ModelCatalog

template <>
struct vorn::RawValues<vorn::ModelCatalog::DownloadSource> {
  static constexpr std::array<std::string_view, 3> texts{"auto", "hf", "mirror"};
};
