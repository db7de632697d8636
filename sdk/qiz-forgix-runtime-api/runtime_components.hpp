#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sdk/qiz-forgix-runtime-api/runtime_components_builder.hpp"

namespace qiz::forgix::runtime_api {

// One operation's components, immutable once built from a builder; the
// required ones are always present. Accessors leave the origins behind.
class RuntimeComponents {
 public:
  // The built form of every field; the builder's build fills it.
  struct Parts {
    Tracked<SharedAuthSchemeOptionResolver> auth_scheme_option_resolver;
    TrackedSingle<SharedHttpClient> http_client;
    Tracked<SharedEndpointResolver> endpoint_resolver;
    std::map<AuthSchemeId, Tracked<SharedAuthScheme>> auth_schemes;
    Tracked<SharedIdentityCache> identity_cache;
    std::map<AuthSchemeId, Tracked<SharedIdentityResolver>> identity_resolvers;
    TrackedList<SharedInterceptor> interceptors;
    TrackedList<SharedRetryClassifier> retry_classifiers;  // in priority order
    Tracked<SharedRetryStrategy> retry_strategy;
    TrackedSingle<async::SharedTimeSource> time_source;
    TrackedSingle<async::SharedAsyncSleep> sleep_impl;
    TrackedList<SharedConfigValidator> config_validators;
  };

  explicit RuntimeComponents(Parts parts)
      : parts_(std::move(parts)),
        interceptors_(untracked(parts_.interceptors)),
        retry_classifiers_(untracked(parts_.retry_classifiers)),
        config_validators_(untracked(parts_.config_validators)) {}

  const SharedAuthSchemeOptionResolver& auth_scheme_option_resolver() const {
    return parts_.auth_scheme_option_resolver.value;
  }
  std::optional<SharedHttpClient> http_client() const { return untracked(parts_.http_client); }
  const SharedEndpointResolver& endpoint_resolver() const { return parts_.endpoint_resolver.value; }
  std::optional<SharedAuthScheme> auth_scheme(const AuthSchemeId& id) const { return lookup(parts_.auth_schemes, id); }
  const SharedIdentityCache& identity_cache() const { return parts_.identity_cache.value; }
  std::optional<SharedIdentityResolver> identity_resolver(const AuthSchemeId& id) const {
    return lookup(parts_.identity_resolvers, id);
  }
  // The lists are kept apart from their origins once, as every call walks
  // them (the interceptors at every hook, the classifiers at every attempt).
  const std::vector<SharedInterceptor>& interceptors() const { return interceptors_; }
  const std::vector<SharedRetryClassifier>& retry_classifiers() const { return retry_classifiers_; }
  const SharedRetryStrategy& retry_strategy() const { return parts_.retry_strategy.value; }
  std::optional<async::SharedTimeSource> time_source() const { return untracked(parts_.time_source); }
  std::optional<async::SharedAsyncSleep> sleep_impl() const { return untracked(parts_.sleep_impl); }
  const std::vector<SharedConfigValidator>& config_validators() const { return config_validators_; }

  // Every component with the builder it came from.
  friend std::string debug_text(const RuntimeComponents& components);

 private:
  template <class Handle>
  static std::optional<Handle> untracked(const TrackedSingle<Handle>& entry) {
    return entry ? std::optional<Handle>(entry->value) : std::nullopt;
  }
  template <class Handle>
  static std::vector<Handle> untracked(const TrackedList<Handle>& entries) {
    std::vector<Handle> handles;
    handles.reserve(entries.size());
    for (const auto& entry : entries) handles.push_back(entry.value);
    return handles;
  }
  template <class Handle>
  static std::optional<Handle> lookup(const std::map<AuthSchemeId, Tracked<Handle>>& entries, const AuthSchemeId& id) {
    auto found = entries.find(id);
    return found == entries.end() ? std::nullopt : std::optional<Handle>(found->second.value);
  }

  Parts parts_;
  std::vector<SharedInterceptor> interceptors_;
  std::vector<SharedRetryClassifier> retry_classifiers_;
  std::vector<SharedConfigValidator> config_validators_;
};

}  // namespace qiz::forgix::runtime_api
