#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sdk/qiz-forgix-types/shared_handle.hpp"

namespace qiz::forgix::runtime_api {

// One identity-cache slot; every shared resolver gets a new one.
struct IdentityCachePartition {
  std::uint64_t value;

  static IdentityCachePartition next();
  friend bool operator==(IdentityCachePartition, IdentityCachePartition) = default;
  friend std::string debug_text(IdentityCachePartition partition);
};

// Resolves the identity an auth scheme signs with.
class IdentityResolver {
 public:
  virtual ~IdentityResolver() = default;
  virtual std::string debug() const = 0;
};

// A resolver with its cache partition; renders as a record with both.
class SharedIdentityResolver {
 public:
  explicit SharedIdentityResolver(std::shared_ptr<const IdentityResolver> inner)
      : inner_(std::move(inner)), cache_partition_(IdentityCachePartition::next()) {}

  const IdentityResolver* operator->() const { return inner_.get(); }
  IdentityCachePartition cache_partition() const { return cache_partition_; }

  friend bool operator==(const SharedIdentityResolver& a, const SharedIdentityResolver& b) { return a.inner_ == b.inner_; }
  friend std::string debug_text(const SharedIdentityResolver& resolver);

 private:
  std::shared_ptr<const IdentityResolver> inner_;
  IdentityCachePartition cache_partition_;
};

}  // namespace qiz::forgix::runtime_api
