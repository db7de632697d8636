#include "sdk/qiz-forgix-runtime/client/orchestrator/auth/explored_list.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "sdk/qiz-forgix-error/debug_text.hpp"

namespace qiz::forgix::runtime::client::orchestrator::auth {
namespace {

std::string reason(ExplorationOutcome outcome) {
  switch (outcome) {
    case ExplorationOutcome::NoAuthScheme:
      return "no auth scheme was registered for it.";
    case ExplorationOutcome::NoIdentityResolver:
      return "there was no identity resolver for it.";
    case ExplorationOutcome::MissingEndpointConfig:
      return fmt::format(
          "there is auth config in the endpoint config, but this scheme wasn't listed in it (see {} for more details).",
          kEndpointAuthDocs);
    case ExplorationOutcome::NotExplored:
      break;
  }
  return {};
}

}  // namespace

std::string debug_text(ExplorationOutcome outcome) {
  switch (outcome) {
    case ExplorationOutcome::NoAuthScheme:
      return "NoAuthScheme";
    case ExplorationOutcome::NoIdentityResolver:
      return "NoIdentityResolver";
    case ExplorationOutcome::MissingEndpointConfig:
      return "MissingEndpointConfig";
    case ExplorationOutcome::NotExplored:
      break;
  }
  return "NotExplored";
}

std::string debug_text(const ExploredAuthOption& option) {
  return "ExploredAuthOption { scheme_id: " + debug_text(option.scheme_id) + ", result: " + debug_text(option.result) +
         " }";
}

void ExploredList::push(AuthSchemeId scheme_id, ExplorationOutcome result) {
  if (count_ >= kKept) {
    truncated_ = true;
    return;
  }
  slots_[count_++] = ExploredAuthOption{std::move(scheme_id), result};
}

std::string debug_text(const ExploredList& list) {
  std::string items;
  for (const auto& item : list.items()) items += (items.empty() ? "" : ", ") + debug_text(item);
  return fmt::format("ExploredList {{ items: [{}], truncated: {} }}", items, list.truncated());
}

std::string NoMatchingAuthSchemeError::to_string() const {
  const auto items = explored_->items();
  const auto any = [&](ExplorationOutcome outcome) {
    return std::ranges::any_of(items, [&](const auto& item) { return item.result == outcome; });
  };
  if (items.empty()) {
    return "no auth options are available. This can happen if there's a problem with the service model, or if there "
           "is a codegen bug.";
  }
  if (std::ranges::all_of(items, [](const auto& item) { return item.result == ExplorationOutcome::NoAuthScheme; })) {
    return "no auth schemes are registered. This can happen if there's a problem with the service model, or if there "
           "is a codegen bug.";
  }
  std::string text = "failed to select an auth scheme to sign the request with.";
  for (const auto& item : items) {
    text += fmt::format(" \"{}\" wasn't a valid option because {}", item.scheme_id.scheme_id, reason(item.result));
  }
  if (!any(ExplorationOutcome::NoIdentityResolver)) {
    text += " This is likely a bug.";
  } else {
    text +=
        " Be sure to set an identity, such as credentials, auth token, or other identity type that is required for "
        "this service.";
    const bool no_auth_listed =
        std::ranges::any_of(items, [](const auto& item) { return item.scheme_id.scheme_id == "noAuth"; });
    if (!any(ExplorationOutcome::NoAuthScheme) && !any(ExplorationOutcome::MissingEndpointConfig) && !no_auth_listed) {
      text += fmt::format(
          " If you intended to make an unauthenticated request, consider using `@optionalAuth` or `@auth([])` on the "
          "operation in the service model and regenerating the client SDK. If modifying the model is not possible, "
          "you can disable authentication at runtime as described in {}.",
          kNoAuthDocs);
    }
  }
  if (explored_->truncated())
    text += " Note: there were other auth schemes that were evaluated that weren't listed here.";
  return text;
}

}  // namespace qiz::forgix::runtime::client::orchestrator::auth
