/*
 * Converts the text of a credential provider configuration into ProviderEntry records that own
 * their strings. parse_config checks the outer shape, collects pointers to the provider objects,
 * and passes each to parse_provider, which uses parse_env for the environment list. The first
 * error ends the whole parse, so one bad provider means that none is returned.
 */
#include "registry/credential_provider/config.hpp"

#include <fmt/format.h>

#include "platform/json/fields.hpp"
#include "platform/json/strict.hpp"

namespace kelvo::registry::credential_provider {

namespace json = platform::json;
using platform::Error;
using platform::Result;

namespace {

// The returned pointers refer to elements of `array` and hold only while that array lives
// unchanged. The caller must already know that it is an array.
Result<std::vector<const json::Json*>> objects(const json::Json& array, std::string_view name) {
  std::vector<const json::Json*> result;
  for (const auto& element : array) {
    if (!element.is_object()) {
      return std::unexpected(Error(fmt::format("invalid type for field `{}`: expected an array of objects", name)));
    }
    result.push_back(&element);
  }
  return result;
}

Result<std::vector<EnvEntry>> parse_env(const json::Json& provider) {
  std::vector<EnvEntry> env;
  // Checked before the loop, which treats each entry as an object without testing it again.
  if (auto checked = json::expect_optional_objects(provider, "env"); !checked) return std::unexpected(checked.error());
  const auto* array = json::optional_member(provider, "env");
  // A provider without `env` is valid and gets an empty list.
  if (array == nullptr) return env;
  for (const auto& entry : *array) {
    auto name = json::required_string(entry, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto value = json::required_string(entry, "value");
    if (!value) return std::unexpected(std::move(value.error()));
    env.push_back({std::move(*name), std::move(*value)});
  }
  return env;
}

Result<ProviderEntry> parse_provider(const json::Json& provider) {
  ProviderEntry entry;
  auto name = json::required_string(provider, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  entry.name = std::move(*name);
  auto match_images = json::required_strings(provider, "matchImages");
  if (!match_images) return std::unexpected(std::move(match_images.error()));
  entry.match_images = std::move(*match_images);
  auto default_cache_duration = json::optional_string(provider, "defaultCacheDuration");
  if (!default_cache_duration) return std::unexpected(std::move(default_cache_duration.error()));
  // Assigned only when the key is present, so the "0s" default of ProviderEntry survives
  // otherwise. The text is not parsed as a duration here; a malformed one is accepted and has its
  // effect when an answer is about to be cached.
  if (*default_cache_duration) entry.default_cache_duration = std::move(**default_cache_duration);
  auto api_version = json::optional_string(provider, "apiVersion");
  if (!api_version) return std::unexpected(std::move(api_version.error()));
  // A missing version and an empty one look the same from here on.
  entry.api_version = api_version->value_or("");
  if (auto checked = json::expect_optional_strings(provider, "args"); !checked) return std::unexpected(checked.error());
  // The conversion to a list of strings relies on the type check just above.
  if (const auto* args = json::optional_member(provider, "args")) entry.args = args->get<std::vector<std::string>>();
  auto env = parse_env(provider);
  if (!env) return std::unexpected(std::move(env.error()));
  entry.env = std::move(*env);
  return entry;
}

}  // namespace

Result<std::vector<ProviderEntry>> parse_config(std::string_view text) {
  auto document = json::parse_strict(text);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!document->is_object()) return std::unexpected(Error("invalid type: expected a CredentialProviderConfig object"));
  auto providers = json::required_member(*document, "providers");
  if (!providers) return std::unexpected(std::move(providers.error()));
  if (!(*providers)->is_array()) {
    return std::unexpected(Error("invalid type for field `providers`: expected an array of objects"));
  }
  // These pointers lead into `document`, which stays alive until this function returns; the
  // entries built from them do not refer to it.
  auto records = objects(**providers, "providers");
  if (!records) return std::unexpected(std::move(records.error()));
  std::vector<ProviderEntry> entries;
  for (const auto* record : *records) {
    auto entry = parse_provider(*record);
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  // An empty `providers` array is no error and gives an empty list.
  return entries;
}

}  // namespace kelvo::registry::credential_provider
