/*
 * Implements the type-erased part of a layer: storing boxes by type, copying the layer and
 * rendering it. Insertion looks the type up first and calls add only on a miss, which keeps one
 * entry per type. Entries are replaced, not removed, so presence bits never need clearing.
 */
#include "sdk/qiz-forgix-types/layer.hpp"

namespace qiz::forgix::types {

namespace {

// Room for a typical layer's entries in the first allocation.
constexpr std::size_t kInitialEntries = 8;

}  // namespace

std::string_view Layer::name() const {
  return std::visit([](const auto& name) { return std::string_view(name); }, name_);
}

std::optional<TypeErasedBox> Layer::insert_erased(TypeId type, TypeErasedBox box) {
  if (TypeErasedBox* stored = find(type)) {
    // Refilled in place, so the type keeps its position in the rendering order.
    std::optional<TypeErasedBox> replaced(std::move(*stored));
    *stored = std::move(box);
    return replaced;
  }
  add(type, std::move(box));
  return std::nullopt;
}

// Does not check for duplicates: callers must know that type has no entry yet.
TypeErasedBox& Layer::add(TypeId type, TypeErasedBox box) {
  if (entries_.empty()) entries_.reserve(kInitialEntries);
  present_ |= presence_bit(type);
  return entries_.emplace_back(type, std::move(box)).second;
}

Layer Layer::clone() const {
  Layer copy = std::visit([](const auto& name) { return Layer(name); }, name_);
  for (const auto& [type, box] : entries_) {
    if (auto cloned = box.try_clone()) copy.add(type, std::move(*cloned));
  }
  // Boxes that cannot be cloned were skipped above, so a shorter copy reveals them.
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
