// A request, an identity, a bag and components to sign with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"
#include "sdk/qiz-forgix-runtime-api/testing/stub_components.hpp"
#include "sdk/qiz-runtime/auth/zentag/signer.hpp"
#include "sdk/qiz-zentag/tests/signing_fixture.hpp"

namespace qiz::runtime::auth::zentag::testing {

namespace runtime_api = qiz::forgix::runtime_api;
using qiz::zentag::testing::kSigningTime;

// The method is fixed as GET, which the canonical text written out in the signature test relies
// on.
inline runtime_api::HttpRequest http_request_to(std::string_view uri) {
  auto parsed = runtime_api::Uri::parse(uri);
  if (!parsed) ADD_FAILURE() << "uri " << uri << " does not parse";
  return runtime_api::HttpRequest{"GET", std::move(*parsed), {}};
}

// Passing nullopt leaves the time source of stub_parts() as it is; the signer tests use that to
// reach the fallback to the system clock.
inline runtime_api::RuntimeComponents components_at(std::optional<types::SystemTime> now) {
  auto parts = runtime_api::testing::stub_parts();
  if (now)
    parts.time_source = runtime_api::Tracked<qiz::forgix::async::SharedTimeSource>{
        "test", qiz::forgix::async::shared_static_time_source(*now)};
  return runtime_api::RuntimeComponents(std::move(parts));
}

// Sets region and name and leaves the signing options at their defaults; tests then change or
// reset single members of the returned copy.
inline ZentagOperationSigningConfig config_for(std::string_view region, std::string_view name) {
  ZentagOperationSigningConfig config;
  config.region = SigningRegion{std::string(region)};
  config.name = SigningName{std::string(name)};
  return config;
}

// The value of `name` in the request, empty when absent.
inline std::string header(const runtime_api::HttpRequest& request, std::string_view name) {
  // An absent header and an empty one both give an empty text, so a test that must tell them apart
  // asks headers.contains() instead.
  const auto* value = request.headers.get(name);
  return value ? std::string(value->as_str()) : std::string();
}

}  // namespace qiz::runtime::auth::zentag::testing
