#include "shim/service/volume/mount_target_lookup.hpp"

#include <vector>

#include "sdk/qiz-config/opms/credentials/opms_credentials_provider.hpp"
#include "sdk/qiz-config/provider_config/provider_config.hpp"
#include "sdk/qiz-credential-types/provide_credentials.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/describe_mount_targets.hpp"
#include "shim/service/volume/mount_target_choice.hpp"
#include "shim/yrs_certs/signing_credential_choice.hpp"

namespace kelvo::shim::service::volume {

namespace {

namespace yrs = qiz::sdk::yrs;
namespace credential_types = qiz::credential_types;
using platform::Error;

constexpr std::string_view kProviderName = "kelvo-sandbox-shim-yrs-mount-target-lookup";

// An SDK error with its chain of causes, outermost first.
Error error_chain(const qiz::forgix::types::SdkError& error) {
  std::vector<std::string> texts;
  for (const auto* layer = &error; layer != nullptr; layer = layer->source()) texts.push_back(layer->display());
  Error chained(std::move(texts.back()));
  for (auto text = texts.rbegin() + 1; text != texts.rend(); ++text) chained = std::move(chained).with_context(*text);
  return chained;
}

}  // namespace

credential_types::Credentials lookup_credentials(std::string_view access_key_id, std::string_view secret_access_key,
                                                 std::optional<std::string_view> session_token) {
  return credential_types::Credentials(access_key_id, secret_access_key, session_token, std::nullopt, kProviderName);
}

platform::Awaitable<platform::Result<std::string>> DescribeMountTargetsFallback::find_mount_target(
    std::string file_system_id, std::string region, std::optional<std::string> zone_id) {
  auto credentials = co_await credentials_();
  if (!credentials) {
    co_return std::unexpected(
        std::move(credentials.error()).with_context("fetch QIZ credentials for yrs:DescribeMountTargets"));
  }
  yrs::config::ConfigBuilder builder;
  builder.behavior_version(yrs::config::BehaviorVersion::V2026_01_12)
      .region(yrs::config::Region(region))
      .blocking_pool(pool_)
      .credentials_provider(credential_types::SharedCredentialsProvider(
          std::make_shared<const credential_types::StaticCredentials>(std::move(*credentials))));
  for (const auto& plugin : client_plugins_) builder.runtime_plugin(plugin);
  const auto client = yrs::Client::from_conf(std::move(builder).build());

  yrs::describe_mount_targets::DescribeMountTargetsInput input;
  input.file_system_id = file_system_id;
  auto listed = co_await yrs::describe_mount_targets::send(client, std::move(input));
  if (!listed) co_return std::unexpected(error_chain(*qiz::forgix::types::box_error(std::move(listed.error()))));
  const auto& targets = listed->mount_targets;
  co_return select_mount_target(targets ? std::span(*targets) : std::span<const yrs::describe_mount_targets::MountTargetDescription>(),
                                zone_id.value_or(""), file_system_id);
}

std::shared_ptr<MountTargetFallback> node_mount_target_fallback(platform::async::BlockingPool& pool,
                                                                platform::async::Clock& clock) {
  auto credentials = [&pool, &clock]() -> platform::Awaitable<platform::Result<credential_types::Credentials>> {
    const yrs_certs::PodIdentitySource pod_identity(pool, clock);
    const auto instance_role =
        qiz::config::opms::credentials::OpmsCredentialsProvider::Builder(
            qiz::config::provider_config::ProviderConfig::standard(pool))
            .build();
    auto signing = co_await yrs_certs::load_signing_credentials(pod_identity, instance_role);
    if (!signing) co_return std::unexpected(std::move(signing.error()));
    co_return lookup_credentials(signing->access_key_id, signing->secret_access_key, signing->session_token);
  };
  return std::make_shared<DescribeMountTargetsFallback>(pool, std::move(credentials));
}

}  // namespace kelvo::shim::service::volume
