#pragma once

#include <cstddef>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "sdk/qiz-forgix-types/layer.hpp"

namespace qiz::forgix::types {

// One operation's settings: its own mutable layer over shared frozen
// layers. Lookups take the newest layer that holds the type.
class ConfigBag {
 public:
  ConfigBag() : interceptor_state_("interceptor_state") {}

  // The own layer, where every write to the bag goes.
  Layer& interceptor_state() { return interceptor_state_; }
  const Layer& interceptor_state() const { return interceptor_state_; }

  // Room for `layers` more frozen layers without growing.
  void reserve_shared_layers(std::size_t layers) { frozen_.reserve(frozen_.size() + layers); }

  // The pushed layer becomes the newest frozen layer.
  void push_shared_layer(FrozenLayer layer) {
    const std::size_t entries = layer->size();
    frozen_.push_back({std::move(layer), entries});
  }

  // The newest value of T; nothing when no layer sets it or the newest
  // layer holding it unsets it.
  template <class T>
    requires(store_mode_of<T> == StoreMode::Replace)
  const T* load() const {
    const StoreValue<T>* stored = newest_entry<T>();
    return stored ? stored->set() : nullptr;
  }

  // The items of T, newest first, down to the first layer that unsets T.
  template <class T>
    requires(store_mode_of<T> == StoreMode::Append)
  std::vector<const T*> load_appended() const {
    std::vector<const T*> items;
    auto visit = [&](const Layer& layer) {
      if (layer.empty()) return true;
      const StoreValue<T>* stored = layer.entry<T>();
      if (!stored) return true;
      const auto* list = stored->set();
      if (!list) return false;
      for (auto item = list->rbegin(); item != list->rend(); ++item) items.push_back(&*item);
      return true;
    };
    if (!visit(interceptor_state_)) return items;
    for (auto frozen = frozen_.rbegin(); frozen != frozen_.rend(); ++frozen) {
      if (frozen->entries != 0 && !visit(frozen->layer.layer())) break;
    }
    return items;
  }

  // Calls `visit(layer)` for each layer, newest first (the own layer, then
  // the frozen ones from the most recently pushed), until it returns false.
  template <class Visit>
  void visit_layers(Visit&& visit) const {
    if (!visit(interceptor_state_)) return;
    for (auto frozen = frozen_.rbegin(); frozen != frozen_.rend(); ++frozen) {
      if (!visit(frozen->layer.layer())) return;
    }
  }

 private:
  template <class T>
  const StoreValue<T>* newest_entry() const {
    if (!interceptor_state_.empty()) {
      if (const auto* stored = interceptor_state_.entry<T>()) return stored;
    }
    for (auto frozen = frozen_.rbegin(); frozen != frozen_.rend(); ++frozen) {
      if (frozen->entries == 0) continue;
      if (const auto* stored = frozen->layer->entry<T>()) return stored;
    }
    return nullptr;
  }

  // The entry count sits beside each handle, so that skipping an empty
  // layer reads only this vector.
  struct Frozen {
    FrozenLayer layer;
    std::size_t entries;
  };

  // An operation's plugins give it about a dozen layers: room for them
  // without a heap block per invocation.
  static constexpr std::size_t kInlineFrozen = 16;

  Layer interceptor_state_;
  boost::container::small_vector<Frozen, kInlineFrozen> frozen_;
};

}  // namespace qiz::forgix::types
