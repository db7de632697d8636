#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sdk/qiz-forgix-types/fatal.hpp"
#include "sdk/qiz-forgix-types/store_value.hpp"
#include "sdk/qiz-forgix-types/type_erased_box.hpp"

namespace qiz::forgix::types {

class FrozenLayer;

// A named map from type to stored value; at most one entry per type.
class Layer {
 public:
  // A static name (a literal) is kept as it is, any other is copied.
  explicit Layer(const char* static_name) : name_(static_name) {}
  explicit Layer(std::string owned_name) : name_(std::move(owned_name)) {}

  Layer(Layer&&) noexcept = default;
  Layer& operator=(Layer&&) noexcept = default;

  std::string_view name() const;
  // Keeps the entries under another name.
  Layer& rename(const char* static_name) {
    name_ = static_name;
    return *this;
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Room for `entries` entries without growing.
  void reserve(std::size_t entries) { entries_.reserve(entries); }

  // Puts `box` under `type`; returns the box it replaces.
  std::optional<TypeErasedBox> insert_erased(TypeId type, TypeErasedBox box);

  template <class T>
    requires(store_mode_of<T> == StoreMode::Replace)
  Layer& store_put(T value) {
    if (!replace_in_place(value, false)) {
      insert_erased(type_id<T>, TypeErasedBox::make(StoreValue<T>{std::move(value)}));
    }
    return *this;
  }

  // As store_put, with a clone function so that the layer can be cloned.
  template <class T>
    requires(store_mode_of<T> == StoreMode::Replace && std::copy_constructible<T>)
  Layer& store_put_cloneable(T value) {
    if (!replace_in_place(value, true)) {
      insert_erased(type_id<T>, TypeErasedBox::make_with_clone(StoreValue<T>{std::move(value)}));
    }
    return *this;
  }

  // Hides T in every older layer. The mark is cloneable where T's entry can be.
  template <class T>
  Layer& unset() {
    insert_erased(type_id<T>, unset_box<T>());
    return *this;
  }

  template <class T>
    requires(store_mode_of<T> == StoreMode::Append)
  Layer& store_append(T item) {
    TypeErasedBox* box = find(type_id<T>);
    if (!box) box = &add(type_id<T>, TypeErasedBox::make(StoreValue<T>{std::vector<T>{}}));
    auto* stored = downcast_or_die(box->template downcast_mut<StoreValue<T>>());
    if (auto* items = stored->set()) {
      items->push_back(std::move(item));
    } else {
      stored->state = std::vector<T>{std::move(item)};
    }
    return *this;
  }

  // This layer's entry for T, if it has one.
  template <class T>
  const StoreValue<T>* entry() const {
    const TypeErasedBox* box = find(type_id<T>);
    if (!box) return nullptr;
    return downcast_or_die(box->template downcast<StoreValue<T>>());
  }

  // The value of T set in this layer.
  template <class T>
    requires(store_mode_of<T> == StoreMode::Replace)
  const T* load() const {
    const auto* stored = entry<T>();
    return stored ? stored->set() : nullptr;
  }

  // A copy of a layer whose entries are all cloneable; dies on any other.
  Layer clone() const;

  FrozenLayer freeze() &&;

  // A record "Layer" with the name and the boxes' renderings in the order
  // their types were first stored.
  friend std::string debug_text(const Layer& layer);

 private:
  // Puts `value` into the box T already has here when that box clones as
  // asked: a value stored again and again (per attempt, per hook) then
  // costs no allocation. False, leaving `value` alone, without such a box.
  template <class T>
  bool replace_in_place(T& value, bool cloneable) {
    TypeErasedBox* box = find(type_id<T>);
    auto* stored = box ? box->template downcast_mut<StoreValue<T>>() : nullptr;
    if (!stored || box->cloneable() != cloneable) return false;
    stored->state.template emplace<0>(std::move(value));
    return true;
  }

  template <class T>
  static TypeErasedBox unset_box() {
    StoreValue<T> mark{ExplicitlyUnset{type_name<T>()}};
    if constexpr (std::copy_constructible<StoreValue<T>>) {
      return TypeErasedBox::make_with_clone(std::move(mark));
    } else {
      return TypeErasedBox::make(std::move(mark));
    }
  }

  template <class V>
  static V* downcast_or_die(V* value) {
    if (!value) fatal("typechecked");
    return value;
  }

  // One bit per type, from its well-mixed low half: most lookups of a type
  // the layer lacks end at the bit, without a scan.
  static std::uint64_t presence_bit(TypeId type) { return std::uint64_t{1} << (type.low & 63); }

  TypeErasedBox& add(TypeId type, TypeErasedBox box);

  TypeErasedBox* find(TypeId type) { return const_cast<TypeErasedBox*>(std::as_const(*this).find(type)); }
  const TypeErasedBox* find(TypeId type) const {
    if ((present_ & presence_bit(type)) == 0) return nullptr;
    for (const auto& [stored, box] : entries_) {
      if (stored == type) return &box;
    }
    return nullptr;
  }

  std::variant<const char*, std::string> name_;
  // A layer holds a handful of entries: a scan beats hashing, and the
  // entries share one allocation instead of a node each.
  std::vector<std::pair<TypeId, TypeErasedBox>> entries_;
  std::uint64_t present_ = 0;
};

// A layer made immutable and shared; copies share the one layer.
class FrozenLayer {
 public:
  explicit FrozenLayer(Layer layer) : layer_(std::make_shared<const Layer>(std::move(layer))) {}

  const Layer& layer() const { return *layer_; }
  const Layer* operator->() const { return layer_.get(); }

  friend std::string debug_text(const FrozenLayer& frozen) { return "FrozenLayer(" + debug_text(*frozen.layer_) + ")"; }

 private:
  std::shared_ptr<const Layer> layer_;
};

}  // namespace qiz::forgix::types
