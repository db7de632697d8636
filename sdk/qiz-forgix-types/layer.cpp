#include "sdk/qiz-forgix-types/layer.hpp"

namespace qiz::forgix::types {

std::string_view Layer::name() const {
  return std::visit([](const auto& name) { return std::string_view(name); }, name_);
}

std::optional<TypeErasedBox> Layer::insert_erased(TypeId type, TypeErasedBox box) {
  auto [entry, inserted] = entries_.try_emplace(type, std::move(box));
  if (inserted) return std::nullopt;
  std::optional<TypeErasedBox> replaced(std::move(entry->second));
  entry->second = std::move(box);
  return replaced;
}

Layer Layer::clone() const {
  Layer copy = std::visit([](const auto& name) { return Layer(name); }, name_);
  for (const auto& [type, box] : entries_) {
    if (auto cloned = box.try_clone()) copy.entries_.emplace(type, std::move(*cloned));
  }
  if (copy.entries_.size() != entries_.size()) fatal("only cloneable types can be inserted");
  return copy;
}

FrozenLayer Layer::freeze() && { return FrozenLayer(std::move(*this)); }

std::string debug_text(const Layer& layer) {
  std::string items;
  for (const auto& [type, box] : layer.entries_) {
    if (!items.empty()) items += ", ";
    items += debug_text(box);
  }
  return fmt::format("Layer {{ name: {:?}, items: [{}] }}", layer.name(), items);
}

}  // namespace qiz::forgix::types
