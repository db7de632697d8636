// The DescribeMountTargets layer and the client's auth-scheme choice.
#include <gtest/gtest.h>

#include "sdk/qiz-forgix-runtime-api/operation_metadata.hpp"
#include "sdk/qiz-forgix-runtime-api/ser_de.hpp"
#include "sdk/qiz-runtime/auth/zentag/signing_config.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/auth_scheme_resolver.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/operation_plugin.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {
namespace {

namespace runtime_api = forgix::runtime_api;
namespace zentag = qiz::runtime::auth::zentag;

// A failed result also gives an empty list, so a comparison with a non-empty expected list catches
// it.
std::vector<std::string> scheme_ids(const runtime_api::AuthSchemeOptionsResult& options) {
  std::vector<std::string> ids;
  if (options) {
    for (const auto& option : *options) ids.push_back(option.scheme_id.scheme_id);
  }
  return ids;
}

runtime_api::AuthSchemeOption option(std::string id) { return {runtime_api::AuthSchemeId{std::move(id)}, std::nullopt}; }

TEST(YrsOperationConfig, TheLayerHoldsWhatTheOrchestratorReads) {
  const auto layer = operation_layer();
  EXPECT_EQ(layer->name(), "DescribeMountTargets");
  EXPECT_NE(layer->load<runtime_api::SharedRequestSerializer>(), nullptr);
  EXPECT_NE(layer->load<runtime_api::SharedResponseDeserializer>(), nullptr);
  const auto* metadata = layer->load<runtime_api::Metadata>();
  // ASSERT rather than EXPECT: a null pointer must end the test before the next lines follow it.
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->operation, "DescribeMountTargets");
  EXPECT_EQ(metadata->service, "YRS");
  const auto* params = layer->load<runtime_api::AuthSchemeOptionResolverParams>();
  ASSERT_NE(params, nullptr);
  ASSERT_NE(params->get<AuthParams>(), nullptr);
  EXPECT_EQ(params->get<AuthParams>()->operation_name, "DescribeMountTargets");
  const auto* signing = layer->load<zentag::ZentagOperationSigningConfig>();
  ASSERT_NE(signing, nullptr);
  // The operation leaves region, name and region set empty and fixes only the signing options.
  EXPECT_FALSE(signing->region || signing->name || signing->region_set);
  const auto& options = signing->signing_options;
  EXPECT_TRUE(options.double_uri_encode && options.normalize_uri_path);
  EXPECT_FALSE(options.content_sha256_header || options.omit_session_token || options.signing_optional);
  EXPECT_FALSE(options.payload_override || options.expires_in);
  EXPECT_EQ(options.signature_type, zentag::SignatureType::HttpRequestHeaders);

  // Every call builds its own layer, equal to the last.
  const auto again = operation_layer();
  // Addresses prove two separate layers, since both are alive here; the debug texts compare their
  // contents.
  EXPECT_NE(&again.layer(), &layer.layer());
  EXPECT_EQ(debug_text(again), debug_text(layer));
}

TEST(YrsOperationConfig, AnOperationsOwnListWinsForItAlone) {
  // The first argument is the default list and the second maps an operation name to its own list.
  // That list replaces the default rather than adding to it: DescribeMountTargets gets noAuth and
  // other, without zentag.
  const DefaultAuthSchemeResolver plain({option("zentag"), option("noAuth")}, {});
  const DefaultAuthSchemeResolver overridden({option("zentag")},
                                             {{"DescribeMountTargets", {option("noAuth"), option("other")}}});
  // The resolver takes its parameters type-erased, so the operation name is wrapped in AuthParams
  // first.
  auto params = [](std::string name) { return runtime_api::AuthSchemeOptionResolverParams::erase(AuthParams{name}); };

  EXPECT_EQ(scheme_ids(plain.options_for(params("DescribeMountTargets"))), (std::vector<std::string>{"zentag", "noAuth"}));
  EXPECT_EQ(scheme_ids(overridden.options_for(params("DescribeMountTargets"))),
            (std::vector<std::string>{"noAuth", "other"}));
  // CreateFileSystem has no entry, so it falls back to the default list.
  EXPECT_EQ(scheme_ids(overridden.options_for(params("CreateFileSystem"))), (std::vector<std::string>{"zentag"}));

  // An erased int stands for any foreign parameter type: the resolver must return an error instead
  // of reading it as AuthParams.
  const auto wrong = plain.options_for(runtime_api::AuthSchemeOptionResolverParams::erase(1));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error()->display(), "params of expected type was not present");
}

}  // namespace
}  // namespace qiz::sdk::yrs::describe_mount_targets
