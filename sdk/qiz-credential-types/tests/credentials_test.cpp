#include <functional>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "crypto/testing/recording_resource.hpp"
#include "platform/testing/run.hpp"
#include "sdk/qiz-credential-types/credential_feature.hpp"
#include "sdk/qiz-credential-types/provide_credentials.hpp"
#include "sdk/qiz-forgix-runtime-api/testing/stub_components.hpp"
#include "sdk/qiz-forgix-types/config_bag.hpp"

namespace qiz::credential_types {
namespace {

using forgix::runtime_api::IdentityResult;
using forgix::runtime_api::RuntimeComponents;

Credentials sample(std::optional<types::SystemTime> expiry = std::nullopt) {
  return Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI", "FwoGZXIvYXdzEBY", expiry, "Static");
}

TEST(ForgixCredentials, RenderingNeverShowsTheSecretOrTheToken) {
  struct Case {
    Credentials credentials;
    std::string text;
  };
  Case cases[] = {
      {sample(),
       R"(Credentials { provider_name: "Static", access_key_id: "AKIDEXAMPLE", secret_access_key: "** redacted **", )"
       R"(expires_after: "never" })"},
      {sample(types::SystemTime{1'797'316'800, 0}).with_account_id("123456789012"),
       R"(Credentials { provider_name: "Static", access_key_id: "AKIDEXAMPLE", secret_access_key: "** redacted **", )"
       R"(expires_after: "2026-12-15T06:40:00Z", account_id: "123456789012" })"},
  };
  for (const auto& c : cases) {
    const std::string text = debug_text(c.credentials);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.find("wJalrXUtnFEMI"), std::string::npos);
    EXPECT_EQ(text.find("FwoGZXIvYXdzEBY"), std::string::npos);
  }
  EXPECT_EQ(sample().session_token(), "FwoGZXIvYXdzEBY");
}

// The identity's properties: its account id, and the tracked features as
// the bag reads them, newest first.
std::string identity_properties(const forgix::runtime_api::Identity& identity) {
  std::string out = std::to_string(identity.property_count()) + " properties";
  if (const auto* account = identity.property<AccountId>()) out += "; " + debug_text(*account);
  if (const auto* layer = identity.property<types::FrozenLayer>()) {
    types::ConfigBag cfg;
    cfg.push_shared_layer(*layer);
    out += "; " + std::string(layer->layer().name()) + ":";
    for (const CredentialFeature* feature : cfg.load_appended<CredentialFeature>()) out += " " + debug_text(*feature);
  }
  return out;
}

TEST(ForgixCredentials, IdentityCarriesAccountAndFeatures) {
  struct Case {
    std::string name;
    std::function<Credentials()> credentials;
    std::string properties;
  };
  const Case cases[] = {
      {"neither account id nor features", [] { return sample(); }, "0 properties"},
      {"an account id alone", [] { return sample().with_account_id("123"); },
       R"(2 properties; AccountId { inner: "123" }; IdentityResolutionFeatureIdTracking: ResolvedAccountId)"},
      {"opms feature and an account id",
       [] {
         auto credentials = sample().with_account_id("123");
         credentials.set_property(CredentialFeatureList{{kCredentialsOpms}});
         return credentials;
       },
       R"(2 properties; AccountId { inner: "123" }; IdentityResolutionFeatureIdTracking: ResolvedAccountId )"
       "CredentialsOpms"},
  };
  for (const auto& c : cases) {
    const auto credentials = c.credentials();
    const auto identity = identity_from_credentials(credentials);
    EXPECT_EQ(identity_properties(identity), c.properties) << c.name;
    ASSERT_NE(identity.data<Credentials>(), nullptr) << c.name;
    EXPECT_EQ(identity.data<Credentials>()->access_key_id(), "AKIDEXAMPLE") << c.name;
  }
}

// Answers later with what it was given.
class ScriptedProvider final : public ProvideCredentials {
 public:
  explicit ScriptedProvider(CredentialsResult result) : result_(std::move(result)) {}
  std::string debug() const override { return "ScriptedProvider"; }
  CredentialsFuture provide_credentials(const kelvo::platform::log::Span&) const override {
    return CredentialsFuture::later(answer(result_));
  }

 private:
  static kelvo::platform::Awaitable<CredentialsResult> answer(CredentialsResult result) { co_return result; }
  CredentialsResult result_;
};

IdentityResult resolve(std::shared_ptr<const ProvideCredentials> provider) {
  boost::asio::io_context io;
  const RuntimeComponents components(forgix::runtime_api::testing::stub_parts());
  const types::ConfigBag cfg;
  const auto resolver = SharedCredentialsProvider(std::move(provider)).as_identity_resolver();
  return kelvo::platform::testing::run(io, resolver->resolve_identity(components, cfg).get());
}

TEST(ForgixCredentials, ResolverPassesProviderErrorsThrough) {
  const auto timed_out = resolve(std::make_shared<const ScriptedProvider>(
      std::unexpected(CredentialsError::provider_timed_out(types::Duration{5, 700'000'000}))));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error()->display(), "credentials provider timed out after 5 seconds");
  ASSERT_NE(timed_out.error()->downcast<CredentialsError>(), nullptr);
  EXPECT_EQ(timed_out.error()->debug(), "ProviderTimedOut(ProviderTimedOut { timeout_duration: 5.7s })");

  const auto resolved = resolve(std::make_shared<const StaticCredentials>(sample().with_account_id("42")));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(identity_properties(*resolved),
            R"(2 properties; AccountId { inner: "42" }; IdentityResolutionFeatureIdTracking: ResolvedAccountId)");
}

TEST(ForgixCredentials, LastCopyWipesEverySecretBuffer) {
  kelvo::crypto::testing::RecordingResource resource;
  {
    Credentials original("AKIDEXAMPLE", "wJalrXUtnFEMI", "FwoGZXIvYXdzEBY", std::nullopt, "Static", &resource);
    original.set_property(CredentialFeatureList{{kCredentialsOpms}});
    std::optional<Credentials> copy(original);
    const auto identity = identity_from_credentials(original);
    copy.reset();
    EXPECT_TRUE(resource.released.empty());
  }
  ASSERT_EQ(resource.released.size(), 3u);
  for (const auto& block : resource.released) {
    EXPECT_GT(block.size(), std::string_view("FwoGZXIvYXdzEBY").size());
    EXPECT_TRUE(kelvo::crypto::testing::all_zero(block));
  }
}

}  // namespace
}  // namespace qiz::credential_types
