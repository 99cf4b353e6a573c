#pragma once
// The user's choice of the hosts model packs are downloaded from, a preference value; the
// packs and their hosts are in ModelPacks/ModelPackCatalog.hpp, under the same namespace.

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
