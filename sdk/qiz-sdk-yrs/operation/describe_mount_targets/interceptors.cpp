/*
 * Prepares a call's config before execution starts. One interceptor gathers region, flags and
 * endpoint override into parameters for the endpoint resolver; the other copies the input members
 * that telemetry asked for. Both read the shared config bag and leave their result in its
 * interceptor state for later stages.
 */
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/interceptors.hpp"

#include <algorithm>
#include <optional>

#include "sdk/qiz-config/provider_config/region.hpp"
#include "sdk/qiz-forgix-runtime-api/endpoint_resolver.hpp"
#include "sdk/qiz-forgix-types/text_error.hpp"
#include "sdk/qiz-sdk-yrs/config/settings.hpp"
#include "sdk/qiz-sdk-yrs/endpoint_lib/host.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/input_output.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {

namespace {

namespace runtime_api = forgix::runtime_api;

// A parameter the endpoint rules cannot take.
struct InvalidParam {
  std::string field;
  std::string message;
  std::string to_string() const { return "invalid value for field: `" + field + "` - " + message; }
  friend std::string debug_text(const InvalidParam& error) {
    return "InvalidParam { field: \"" + error.field + "\", message: \"" + error.message + "\" }";
  }
};

// The outer link of a two-step chain: its own text is general, and the cause says which field was
// wrong.
struct ParamsNotBuilt {
  forgix::types::BoxError cause;
  std::string to_string() const { return "endpoint params could not be built"; }
  const forgix::types::SdkError* source() const { return cause.get(); }
  friend std::string debug_text(const ParamsNotBuilt& error) {
    return "ParamsNotBuilt { source: " + error.cause->debug() + " }";
  }
};

// Matches exactly, case included, against both lists. Entries must not be null, since each one is
// dereferenced.
bool wanted(const TelemetryCaptureSettings& settings, std::string_view name) {
  auto named = [&](const std::shared_ptr<const std::string>& entry) { return *entry == name; };
  return std::ranges::any_of(settings.first, named) || std::ranges::any_of(settings.second, named);
}

}  // namespace

runtime_api::HookResult DescribeMountTargetsEndpointParamsInterceptor::read_before_execution(
    runtime_api::ReadInputView context, Bag& cfg) const {
  // No member of the input is used here; the check stops a call that was wired up with another
  // operation's input.
  if (!context.input().downcast<DescribeMountTargetsInput>()) {
    return std::unexpected(forgix::types::text_error("failed to downcast to DescribeMountTargetsInput"));
  }
  // Settings absent from the bag leave the matching parameter at its default.
  config::endpoint::Params params;
  if (const auto* flag = cfg.load<config::UseDualStack>()) params.use_dual_stack = flag->value;
  if (const auto* flag = cfg.load<config::UseFips>()) params.use_fips = flag->value;
  if (const auto* region = cfg.load<qiz::config::provider_config::Region>()) params.region = region->as_str();
  if (const auto* endpoint = cfg.load<config::EndpointUrl>()) params.endpoint = endpoint->url;
  // Checked before the parameters are stored, so a bad region ends the call here. An unset region
  // passes this check.
  if (params.region && !endpoint_lib::host::is_valid_host_label(*params.region)) {
    // The chain reads "endpoint params could not be built", then "invalid value for field:
    // `region` - must be a valid host label".
    return std::unexpected(
        forgix::types::box_error(ParamsNotBuilt{forgix::types::box_error(InvalidParam{"region", "must be a valid host label"})}));
  }
  cfg.interceptor_state().store_put(runtime_api::EndpointResolverParams::erase(std::move(params)));
  return {};
}

runtime_api::HookResult DescribeMountTargetsTelemetryInputCaptureInterceptor::read_before_execution(
    runtime_api::ReadInputView context, Bag& cfg) const {
  const auto* settings = cfg.load<TelemetryCaptureSettings>();
  // With nothing asked for, nothing is stored, not even an empty capture.
  if (!settings || (settings->first.empty() && settings->second.empty())) return {};
  const auto* input = context.input().downcast<DescribeMountTargetsInput>();
  // Capturing is optional, so an unexpected input type is passed over here, while the endpoint
  // interceptor reports it as an error.
  if (!input) return {};
  // Lists the text members under their service names: "FileSystemId" can be asked for,
  // "file_system_id" matches nothing. max_items is not in the table, so it is not captured.
  const std::pair<std::string_view, const std::optional<std::string>*> members[] = {
      {"Marker", &input->marker},
      {"FileSystemId", &input->file_system_id},
      {"MountTargetId", &input->mount_target_id},
      {"AccessPointId", &input->access_point_id},
  };
  CapturedTelemetryAttributes captured;
  for (const auto& [name, member] : members) {
    if (*member && wanted(*settings, name)) captured.attributes.emplace(name, **member);
  }
  // Stored even when no wanted member was set; the map is then empty.
  cfg.interceptor_state().store_put(std::move(captured));
  return {};
}

}  // namespace qiz::sdk::yrs::describe_mount_targets
