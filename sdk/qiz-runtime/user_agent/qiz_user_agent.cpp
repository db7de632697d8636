/*
 * Collects what is known about the sending software and renders it as the user agent text. An
 * agent starts from the build's constants, the caller's API metadata and one environment variable;
 * callers may then add frameworks, metrics, metadata and an app name. Rendering writes the parts
 * in a fixed order, leaves absent ones out, and merges in a request's own additions without
 * changing the agent.
 */
#include "sdk/qiz-runtime/user_agent/qiz_user_agent.hpp"

#include <fmt/format.h>

#include "sdk/qiz-forgix-error/debug_text.hpp"

namespace qiz::runtime::user_agent {

namespace {

// Two steps are needed: the arguments of the outer macro are expanded to numbers before this one
// turns them into text. Used directly, it would give the macro's name. Major 18, minor 1 and patch
// 0 become "18.1.0" once the adjacent literals join.
#define KELVO_UA_TEXT(x) #x
#define KELVO_UA_VERSION(major, minor, patch) KELVO_UA_TEXT(major) "." KELVO_UA_TEXT(minor) "." KELVO_UA_TEXT(patch)
#if defined(__clang__)
// Clang also defines __GNUC__, so it has to be tested for first.
constexpr std::string_view kToolchainVersion =
    KELVO_UA_VERSION(__clang_major__, __clang_minor__, __clang_patchlevel__);
#else
constexpr std::string_view kToolchainVersion = KELVO_UA_VERSION(__GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#endif
#undef KELVO_UA_VERSION
#undef KELVO_UA_TEXT

// The metadata structs hold views of these texts, not copies. String literals last as long as the
// program, so an agent can be copied and kept without the views dangling.
constexpr std::string_view kLanguage = "cpp";
constexpr std::string_view kSdkVersion = "1.7.0";
constexpr std::string_view kUaVersion = "2.1";
constexpr std::string_view kBuildMetadata = "internal";

}  // namespace

QizUserAgent QizUserAgent::new_from_environment(const forgix::types::Env& env, ApiMetadata api) {
  QizUserAgent agent{
      .sdk_metadata = {kLanguage, kSdkVersion},
      .ua_metadata = {kUaVersion},
      .api_metadata = std::move(api),
      .os_metadata = {OsFamily::Linux, std::nullopt},
      .language_metadata = {kLanguage, kToolchainVersion, {}},
      .exec_env_metadata = std::nullopt,
      .business_metrics = {},
      .framework_metadata = {},
      .app_name = std::nullopt,
      .build_env_additional_metadata = std::nullopt,
      .additional_metadata = {},
  };
  // The present constant is all letters and passes the check. One with a refused character would
  // leave the field empty without an error.
  if (auto build = AdditionalMetadata::create(std::string(kBuildMetadata))) {
    agent.build_env_additional_metadata = std::move(*build);
  }
  if (auto exec_env = env.get("QIZ_EXECUTION_ENV")) agent.exec_env_metadata = ExecEnvMetadata{std::move(*exec_env)};
  return agent;
}

std::string QizUserAgent::header_value_with(std::span<const metrics::BusinessMetric> more_metrics,
                                            const AdditionalMetadata* more_metadata) const {
  std::string out = fmt::format("qiz-sdk-{}/{} ua/{} api/{}/{} os/{}", sdk_metadata.name, sdk_metadata.version,
                                ua_metadata.version, api_metadata.service_id, api_metadata.version,
                                os_family_text(os_metadata.os_family));
  if (os_metadata.version) out += "/" + *os_metadata.version;
  fmt::format_to(std::back_inserter(out), " lang/{}/{}", language_metadata.lang, language_metadata.version);
  for (const auto& extra : language_metadata.extras.items) fmt::format_to(std::back_inserter(out), " md/{}", extra.value());
  // From here on each part brings its own trailing space, so an absent part leaves no double space
  // behind.
  out += ' ';
  if (exec_env_metadata) fmt::format_to(std::back_inserter(out), "exec-env/{} ", exec_env_metadata->name);
  if (!more_metrics.empty()) {
    // Both sets of metrics are joined before rendering, so the header has a single `m/` part and
    // the size limit applies to the total. The agent's own metrics come first and are the last to
    // be cut. Only the metrics are copied, not the agent.
    metrics::BusinessMetrics all = business_metrics;
    all.items.insert(all.items.end(), more_metrics.begin(), more_metrics.end());
    out += all.render() + " ";
  } else if (!business_metrics.items.empty()) {
    out += business_metrics.render() + " ";
  }
  for (const auto& framework : framework_metadata) {
    out += "lib/" + framework.name;
    if (framework.version) out += "/" + *framework.version;
    out += ' ';
  }
  for (const auto& metadata : additional_metadata) fmt::format_to(std::back_inserter(out), "md/{} ", metadata.value());
  if (more_metadata) fmt::format_to(std::back_inserter(out), "md/{} ", more_metadata->value());
  if (app_name) fmt::format_to(std::back_inserter(out), "app/{} ", app_name->name);
  if (build_env_additional_metadata) {
    fmt::format_to(std::back_inserter(out), "md/{} ", build_env_additional_metadata->value());
  }
  // Removes the space left by the last part. An agent with no optional part but the build metadata
  // ends in `md/internal`.
  if (out.ends_with(' ')) out.pop_back();
  return out;
}

std::string debug_text(const QizUserAgent& agent) {
  using forgix::types::debug_string;
  return fmt::format(
      "QizUserAgent {{ sdk_metadata: {}, ua_metadata: {}, api_metadata: {}, os_metadata: {}, language_metadata: {}, "
      "exec_env_metadata: {}, business_metrics: {}, framework_metadata: {}, app_name: {}, "
      "build_env_additional_metadata: {}, additional_metadata: {} }}",
      debug_text(agent.sdk_metadata), debug_text(agent.ua_metadata), debug_text(agent.api_metadata),
      debug_text(agent.os_metadata), debug_text(agent.language_metadata), debug_string(agent.exec_env_metadata),
      debug_text(agent.business_metrics), debug_string(agent.framework_metadata), debug_string(agent.app_name),
      debug_string(agent.build_env_additional_metadata), debug_string(agent.additional_metadata));
}

}  // namespace qiz::runtime::user_agent
