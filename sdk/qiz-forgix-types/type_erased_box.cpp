/*
 * Clones and renders a boxed value through the per-type functions stored beside it, without
 * knowing the value's type here.
 */
#include "sdk/qiz-forgix-types/type_erased_box.hpp"

namespace qiz::forgix::types {

std::optional<TypeErasedBox> TypeErasedBox::try_clone() const {
  if (!clone_) return std::nullopt;
  return clone_(*this);
}

std::string debug_text(const TypeErasedBox& box) {
  return std::string(box.cloneable() ? "TypeErasedBox[Clone]:" : "TypeErasedBox[!Clone]:") + box.debug_(box);
}

}  // namespace qiz::forgix::types
