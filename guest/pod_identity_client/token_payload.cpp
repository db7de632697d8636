/*
 * Gets the namespace and the service account's name out of a token. decode_token_payload cuts out
 * the payload and decodes its base64, parse_payload parses the JSON, and read_kubernetes and
 * read_service_account each go one level further down. The first failure ends the walk and is
 * passed up as an error, to which decode_token_payload adds whether decoding or parsing failed.
 */
#include "guest/pod_identity_client/token_payload.hpp"

#include <fmt/format.h>

#include "platform/json/fields.hpp"
#include "platform/json/strict.hpp"
#include "shared-types/base64.hpp"

namespace kelvo::guest::pod_identity_client {

namespace {

using platform::Error;
using platform::Result;
using platform::json::Json;

// An array form holds exactly the record's members' values, in order.
Result<void> expect_array_length(const Json& array, std::string_view record, std::size_t length) {
  // Longer arrays are refused like shorter ones. The callers index the array only after this
  // check.
  if (array.size() == length) return {};
  return std::unexpected(
      Error(fmt::format("invalid length {} for {}: expected an array of {}", array.size(), record, length)));
}

Result<std::string> string_value(const Json& value, std::string_view field) {
  if (!value.is_string()) return std::unexpected(Error(fmt::format("invalid type for field `{}`: expected a string", field)));
  return value.get<std::string>();
}

Result<ServiceAccountClaim> read_service_account(const Json& value) {
  // ["sa"] and {"name":"sa"} give the same claim. A new member in the record would change both the
  // length and the indexes used here.
  if (value.is_array()) {
    if (auto length = expect_array_length(value, "ServiceAccountClaim", 1); !length) return std::unexpected(length.error());
    auto name = string_value(value[0], "name");
    if (!name) return std::unexpected(std::move(name.error()));
    return ServiceAccountClaim{std::move(*name)};
  }
  if (!value.is_object()) return std::unexpected(Error("invalid type for field `serviceaccount`: expected an object"));
  auto name = platform::json::required_string(value, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  return ServiceAccountClaim{std::move(*name)};
}

Result<KubernetesClaim> read_kubernetes(const Json& value) {
  // Both forms are reduced to two pointers into value, so the type checks below are written once.
  // Both are set by the time they are used, as each other path returns.
  const Json* kube_namespace = nullptr;
  const Json* serviceaccount = nullptr;
  if (value.is_array()) {
    if (auto length = expect_array_length(value, "KubernetesClaim", 2); !length) return std::unexpected(length.error());
    kube_namespace = &value[0];
    serviceaccount = &value[1];
  } else if (value.is_object()) {
    auto found_namespace = platform::json::required_member(value, "namespace");
    if (!found_namespace) return std::unexpected(std::move(found_namespace.error()));
    auto found_account = platform::json::required_member(value, "serviceaccount");
    if (!found_account) return std::unexpected(std::move(found_account.error()));
    kube_namespace = *found_namespace;
    serviceaccount = *found_account;
  } else {
    return std::unexpected(Error("invalid type for field `kubernetes.io`: expected an object"));
  }
  // The namespace is checked first, so when both members are wrong its error is the one reported.
  auto namespace_text = string_value(*kube_namespace, "namespace");
  if (!namespace_text) return std::unexpected(std::move(namespace_text.error()));
  auto account = read_service_account(*serviceaccount);
  if (!account) return std::unexpected(std::move(account.error()));
  return KubernetesClaim{std::move(*namespace_text), std::move(*account)};
}

}  // namespace

Result<Payload> parse_payload(std::string_view json) {
  auto document = platform::json::parse_strict(json);
  if (!document) return std::unexpected(std::move(document.error()));
  // Unlike the two claim records, the top level has no array form.
  if (!document->is_object()) return std::unexpected(Error("invalid type: expected an object"));
  auto kubernetes = platform::json::required_member(*document, "kubernetes.io");
  if (!kubernetes) return std::unexpected(std::move(kubernetes.error()));
  // The first star opens the result, the second follows the pointer into document, which therefore
  // has to live until the claim is read.
  auto claim = read_kubernetes(**kubernetes);
  if (!claim) return std::unexpected(std::move(claim.error()));
  return Payload{std::move(*claim)};
}

Result<Payload> decode_token_payload(std::string_view token) {
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return std::unexpected(Error("JWT missing payload segment"));
  auto segment = token.substr(first_dot + 1);
  // Without a second dot find gives npos and substr keeps the rest, so "h.p" and "h.p.s" both give
  // "p". Anything after a second dot is ignored.
  segment = segment.substr(0, segment.find('.'));
  auto bytes = shared_types::decode_base64(segment, shared_types::kBase64UrlUnpadded);
  if (!bytes) return std::unexpected(std::move(bytes.error()).with_context("base64-decode JWT payload"));
  // An empty segment gets past the decoder as zero bytes and fails here, as no JSON value is
  // empty.
  auto payload = parse_payload(*bytes);
  if (!payload) return std::unexpected(std::move(payload.error()).with_context("parse JWT payload as JSON"));
  return payload;
}

}  // namespace kelvo::guest::pod_identity_client
