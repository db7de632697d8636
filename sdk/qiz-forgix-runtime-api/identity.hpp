#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "sdk/qiz-forgix-error/debug_text.hpp"
#include "sdk/qiz-forgix-types/system_time.hpp"
#include "sdk/qiz-forgix-types/type_erased_box.hpp"
#include "sdk/qiz-forgix-error/type_id.hpp"

namespace qiz::forgix::runtime_api {

// What an identity resolver hands the auth step: opaque data readable only
// as its own type, an optional expiry and typed properties.
class Identity {
 public:
  template <class T>
  Identity(std::shared_ptr<const T> data, std::optional<types::SystemTime> expiration)
      : data_(std::move(data)),
        data_type_(types::type_id<T>),
        debug_data_([](const void* value) { return types::debug_string(*static_cast<const T*>(value)); }),
        expiration_(expiration) {}

  template <class T>
  const T* data() const {
    return data_type_ == types::type_id<T> ? static_cast<const T*>(data_.get()) : nullptr;
  }
  const std::optional<types::SystemTime>& expiration() const { return expiration_; }

  template <class T>
  const T* property() const {
    if (!properties_) return nullptr;
    auto found = properties_->find(types::type_id<T>);
    return found == properties_->end() ? nullptr : found->second->template downcast<T>();
  }
  template <class T>
  void set_property(T value) {
    auto changed = properties_ ? std::make_shared<Properties>(*properties_) : std::make_shared<Properties>();
    changed->insert_or_assign(
        types::type_id<T>, std::make_shared<const types::TypeErasedBox>(types::TypeErasedBox::make(std::move(value))));
    properties_ = std::move(changed);
  }
  std::size_t property_count() const { return properties_ ? properties_->size() : 0; }

  // Identity { data: .., expiration: .., property_0: .. }
  friend std::string debug_text(const Identity& identity);

 private:
  using DebugData = std::string (*)(const void*);
  using Properties =
      std::unordered_map<types::TypeId, std::shared_ptr<const types::TypeErasedBox>, types::TypeIdHash>;

  std::shared_ptr<const void> data_;
  types::TypeId data_type_;
  DebugData debug_data_;
  std::optional<types::SystemTime> expiration_;
  // Shared and replaced on change: identities are copied on every cache hit
  // and rarely carry properties.
  std::shared_ptr<const Properties> properties_;
};

}  // namespace qiz::forgix::runtime_api
