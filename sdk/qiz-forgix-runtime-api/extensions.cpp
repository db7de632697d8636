#include "sdk/qiz-forgix-runtime-api/extensions.hpp"

namespace qiz::forgix::runtime_api {

Extensions Extensions::clone_cloneable() const {
  Extensions copy;
  for (const auto& [type, value] : values_) {
    if (auto cloned = value.try_clone()) copy.values_.emplace_back(type, std::move(*cloned));
  }
  return copy;
}

}  // namespace qiz::forgix::runtime_api
