/*
 * Answers credential lookups by running the plugin configured for an image and caching what it
 * says. load builds the shared object at start-up, and any failure there yields a null pointer
 * instead of an error. get_credentials tries the cache, picks a provider, runs its plugin, chooses
 * one entry of the answer and stores it through remember. The provider list and directory are
 * const, so only the cache needs the mutex, and it is never held while a plugin runs.
 */
#include "registry/credential_provider/credential_provider.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

#include "platform/fs/files.hpp"
#include "platform/json/strict.hpp"
#include "platform/log/logger.hpp"
#include "registry/credential_provider/duration.hpp"
#include "registry/credential_provider/log_target.hpp"
#include "registry/credential_provider/match.hpp"
#include "registry/credential_provider/plugin.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::registry {

namespace log = platform::log;
using credential_provider::kLogTarget;
using credential_provider::ProviderEntry;
using platform::async::TimePoint;

namespace {

// now + duration, at most the clock's last instant.
TimePoint saturating_add(TimePoint now, credential_provider::PluginDuration duration) {
  // Compared as unsigned before the cast below, because a PluginDuration can be as large as
  // 2^64-1, which a signed 64-bit count cannot hold.
  const auto room = static_cast<std::uint64_t>((TimePoint::max() - now).count());
  if (duration.count() >= room) return TimePoint::max();
  return now + std::chrono::nanoseconds(static_cast<std::int64_t>(duration.count()));
}

// The plugin's path: a relative one stays relative to the working
// directory, never looked up on PATH.
std::filesystem::path plugin_path(const std::string& bin_dir, const std::string& name) {
  auto path = std::filesystem::path(bin_dir) / name;
  // An empty bin_dir with the name "plugin" gives a path without a directory part, which becomes
  // "./plugin".
  if (!path.has_parent_path()) path = std::filesystem::path(".") / path;
  return path;
}

}  // namespace

CredentialProvider::CredentialProvider(std::vector<ProviderEntry> providers, std::string bin_dir,
                                       platform::async::Clock& clock)
    : providers_(std::move(providers)), bin_dir_(std::move(bin_dir)), clock_(clock) {}

std::shared_ptr<CredentialProvider> CredentialProvider::load(const std::string& config_path, const std::string& bin_dir,
                                                             platform::async::Clock& clock) {
  auto text = platform::fs::read_file(config_path, platform::json::kMaxDocumentBytes);
  // A missing file means the feature is switched off, so it is logged as information; the other
  // failures are warnings.
  if (!text && text.error().os_errno() == ENOENT) {
    log::info(kLogTarget, "credential_provider: config not found at {}, disabled", config_path);
    return nullptr;
  }
  if (!text) {
    log::warn(kLogTarget, "credential_provider: failed to read {}: {}", config_path, text.error().to_string());
    return nullptr;
  }
  // Tested before parsing so that bad encoding gets its own message rather than a JSON error.
  if (!shared_types::is_valid_utf8(*text)) {
    log::warn(kLogTarget, "credential_provider: failed to read {}: stream did not contain valid UTF-8", config_path);
    return nullptr;
  }
  auto providers = credential_provider::parse_config(*text);
  if (!providers) {
    log::warn(kLogTarget, "credential_provider: failed to parse {}: {}", config_path, providers.error().to_string());
    return nullptr;
  }
  // Logged before the list is moved from on the next line.
  log::info(kLogTarget, "credential_provider: loaded {} provider(s) from {}", providers->size(), config_path);
  return std::make_shared<CredentialProvider>(std::move(*providers), bin_dir, clock);
}

std::optional<PluginCredentials> CredentialProvider::cached(const std::string& image) {
  const std::lock_guard lock(cache_mutex_);
  const auto now = clock_.now();
  // Drops each expired entry, not just the one asked for, so old passwords do not stay in the map
  // until their own image is looked up again. An entry whose expiry equals `now` already counts as
  // expired.
  std::erase_if(cache_, [&](const auto& entry) { return entry.second.expires_at <= now; });
  const auto found = cache_.find(image);
  if (found == cache_.end()) return std::nullopt;
  // Returns copies, since another lookup may erase the entry once the lock is released.
  return PluginCredentials{found->second.username, found->second.password};
}

void CredentialProvider::remember(const std::string& image, const PluginCredentials& credentials,
                                  const std::optional<std::string>& answered_duration, const ProviderEntry& provider) {
  // The plugin's own duration wins if it parses, otherwise the provider's default is tried. With a
  // default of "10m", an answer of "soon" is kept for ten minutes, but an answer of "0s" parses as
  // zero and is not cached at all.
  std::optional<credential_provider::PluginDuration> duration;
  if (answered_duration) duration = credential_provider::parse_duration(*answered_duration);
  if (!duration) duration = credential_provider::parse_duration(provider.default_cache_duration);
  if (!duration || duration->count() == 0) return;
  const std::lock_guard lock(cache_mutex_);
  // Lookups of one image that overlap can each run the plugin, and the last to finish replaces the
  // entry. The lifetime counts from this moment, not from when the plugin was started.
  cache_.insert_or_assign(image, CachedCredential{credentials.username, credentials.password,
                                                  saturating_add(clock_.now(), *duration)});
}

// The image is taken by value so that the coroutine owns it across the suspension below.
platform::Awaitable<std::optional<PluginCredentials>> CredentialProvider::get_credentials(std::string image) {
  if (auto hit = cached(image)) co_return hit;
  // The first match in file order is final: if its plugin fails or has no answer, later providers
  // are not tried.
  const auto provider = std::ranges::find_if(providers_, [&](const ProviderEntry& entry) {
    return std::ranges::any_of(entry.match_images, [&](const std::string& pattern) {
      return credential_provider::provider_pattern_matches(pattern, image);
    });
  });
  if (provider == providers_.end()) co_return std::nullopt;

  const auto path = plugin_path(bin_dir_, provider->name);
  struct stat info;
  // Tests only that the path exists, which gives a missing binary its own log line; other problems
  // surface from exec_plugin.
  if (::stat(path.c_str(), &info) != 0) {
    log::warn(kLogTarget, "credential_provider: binary not found: {}", path.string());
    co_return std::nullopt;
  }
  auto response = co_await credential_provider::exec_plugin(clock_, path, image, provider->api_version,
                                                            provider->args, provider->env);
  if (!response) {
    log::warn(kLogTarget, "credential_provider: {} failed for {}: {}", provider->name, image,
              response.error().to_string());
    co_return std::nullopt;
  }
  if (response->auth.empty()) co_return std::nullopt;
  // Built in the order of response->auth, so the index that choose_auth_key returns fits both
  // lists.
  std::vector<std::string> keys;
  for (const auto& [key, entry] : response->auth) keys.push_back(key);
  const auto chosen = credential_provider::choose_auth_key(keys, image);
  if (!chosen) {
    log::warn(kLogTarget, "credential_provider: {} answered no credentials that cover {}", provider->name, image);
    co_return std::nullopt;
  }
  const auto& entry = response->auth[*chosen].second;
  // An entry with both parts empty counts as no credentials and is not cached; one with a single
  // empty part is used.
  if (entry.username.empty() && entry.password.empty()) co_return std::nullopt;
  PluginCredentials credentials{entry.username, entry.password};
  remember(image, credentials, response->cache_duration, *provider);
  co_return credentials;
}

}  // namespace kelvo::registry
