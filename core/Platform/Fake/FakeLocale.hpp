#pragma once
// A Locale for tests: the identifier is a plain field to set.

#include "Platform/Locale.hpp"

namespace vorn {

class FakeLocale final : public Locale {
 public:
  explicit FakeLocale(std::string id = "en_US") : id(std::move(id)) {}
  std::string id;

  std::string identifier() const override { return id; }
};

}  // namespace vorn
