#pragma once

#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sdk/qiz-forgix-types/system_time.hpp"
#include "sdk/qiz-forgix-types/type_erased_box.hpp"
#include "sdk/qiz-forgix-error/type_id.hpp"

namespace qiz::credential_types {

namespace types = qiz::forgix::types;

// An access key pair with an optional session token. Copies share one
// immutable record, whose secret buffers are wiped when the last copy goes,
// and each copy owns its properties. The secret and the token are never
// rendered.
class Credentials {
 public:
  // `provider_name` is static text. Buffers come from `resource` (the heap
  // unless a test passes its own).
  Credentials(std::string_view access_key_id, std::string_view secret_access_key,
              std::optional<std::string_view> session_token, std::optional<types::SystemTime> expires_after,
              std::string_view provider_name, std::pmr::memory_resource* resource = std::pmr::new_delete_resource());

  Credentials(const Credentials& other);
  Credentials& operator=(const Credentials& other);
  Credentials(Credentials&&) noexcept = default;
  Credentials& operator=(Credentials&&) noexcept = default;
  ~Credentials();

  // Credentials carrying the account they belong to.
  Credentials with_account_id(std::string account_id) &&;

  std::string_view access_key_id() const;
  std::string_view secret_access_key() const;
  std::optional<std::string_view> session_token() const;
  const std::optional<types::SystemTime>& expires_after() const;
  std::string_view provider_name() const;
  const std::optional<std::string>& account_id() const;

  // Properties are copied with the credentials, so only copyable values.
  template <class T>
  requires std::copy_constructible<T>
  void set_property(T value) {
    properties_.insert_or_assign(types::type_id<T>, types::TypeErasedBox::make_with_clone(std::move(value)));
  }
  template <class T>
  const T* get_property() const {
    auto found = properties_.find(types::type_id<T>);
    return found == properties_.end() ? nullptr : found->second.template downcast<T>();
  }
  template <class T>
  T* get_property_mut() {
    auto found = properties_.find(types::type_id<T>);
    return found == properties_.end() ? nullptr : found->second.template downcast_mut<T>();
  }

  // Credentials { provider_name: "..", access_key_id: "..", secret_access_key: "** redacted **",
  // expires_after: "2026-12-15T06:00:00Z" | "never", [account_id: "..",] property_0: .. }
  friend std::string debug_text(const Credentials& credentials);

 private:
  struct Record;
  // Keyed per process, so that the map's layout does not follow from the
  // type names alone.
  struct KeyedTypeIdHash {
    std::size_t operator()(types::TypeId id) const noexcept;
  };
  using Properties = std::unordered_map<types::TypeId, types::TypeErasedBox, KeyedTypeIdHash>;

  static Properties clone_properties(const Properties& properties);

  std::shared_ptr<Record> record_;
  Properties properties_;
};

// The account id an identity carries.
struct AccountId {
  std::string inner;
  friend std::string debug_text(const AccountId& id);
};

}  // namespace qiz::credential_types
