#pragma once

#include <expected>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/log/span.hpp"
#include "sdk/qiz-forgix-runtime-api/now_or_later.hpp"
#include "sdk/qiz-forgix-types/box_error.hpp"
#include "sdk/qiz-forgix-types/endpoint.hpp"
#include "sdk/qiz-forgix-types/shared_handle.hpp"
#include "sdk/qiz-forgix-types/type_erased_box.hpp"

namespace qiz::forgix::runtime_api {

// The endpoint resolver's parameters, as the operation stored them, with a
// property map for what the attempt adds (the identity, say).
class EndpointResolverParams {
 public:
  template <class T>
  static EndpointResolverParams erase(T params) {
    return EndpointResolverParams(
        std::make_shared<const types::TypeErasedBox>(types::TypeErasedBox::make(std::move(params))));
  }

  template <class T>
  const T* get() const {
    return inner_->downcast<T>();
  }
  template <class T>
  void set_property(T value) {
    properties_.insert_or_assign(
        types::type_id<T>, std::make_shared<const types::TypeErasedBox>(types::TypeErasedBox::make(std::move(value))));
  }
  template <class T>
  const T* get_property() const {
    auto found = properties_.find(types::type_id<T>);
    return found == properties_.end() ? nullptr : found->second->template downcast<T>();
  }

  friend std::string debug_text(const EndpointResolverParams& params) {
    return "EndpointResolverParams { inner: " + debug_text(*params.inner_) + " }";
  }

 private:
  explicit EndpointResolverParams(std::shared_ptr<const types::TypeErasedBox> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<const types::TypeErasedBox> inner_;
  std::unordered_map<types::TypeId, std::shared_ptr<const types::TypeErasedBox>, types::TypeIdHash> properties_;
};

using EndpointResult = std::expected<types::Endpoint, types::BoxError>;

// Finds the endpoint an operation's request goes to.
class EndpointResolver {
 public:
  virtual ~EndpointResolver() = default;
  virtual std::string debug() const = 0;
  // `params` outlives the returned future; what it writes goes into `span`,
  // the span of the call it resolves for.
  virtual NowOrLater<EndpointResult> resolve_endpoint(const EndpointResolverParams& params,
                                                      const kelvo::platform::log::Span&) const = 0;
  // Settles the parameters before each resolution, once the attempt has
  // added its own; may change them, may fail. The system's resolvers take
  // them as they are.
  virtual std::expected<void, types::BoxError> finalize_params(EndpointResolverParams&) const { return {}; }
};

using SharedEndpointResolver = types::SharedHandle<EndpointResolver, "SharedEndpointResolver">;

}  // namespace qiz::forgix::runtime_api
