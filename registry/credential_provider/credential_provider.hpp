#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "registry/credential_provider/config.hpp"

namespace kelvo::registry {

// Registry credentials a plugin gave for an image.
struct PluginCredentials {
  std::string username;
  std::string password;
};

struct CachedCredential {
  std::string username;
  std::string password;
  platform::async::TimePoint expires_at;
};

// The kubelet credential-provider plugins of the configuration file, and
// what they answered, cached per image reference until it expires. Loaded
// once at start-up and shared by every lookup.
class CredentialProvider {
 public:
  CredentialProvider(std::vector<credential_provider::ProviderEntry> providers, std::string bin_dir,
                     platform::async::Clock& clock);

  // The configuration at `config_path` with its plugins in `bin_dir`.
  // Nothing, with one log line saying why, when the file is missing,
  // unreadable or not a configuration.
  static std::shared_ptr<CredentialProvider> load(const std::string& config_path, const std::string& bin_dir,
                                                  platform::async::Clock& clock = platform::async::real_clock());

  // Credentials for `image` (a normalised reference) from the cache or from
  // the first provider whose pattern matches it. Nothing when no provider
  // serves it or its plugin fails, which is logged.
  platform::Awaitable<std::optional<PluginCredentials>> get_credentials(std::string image);

  const std::vector<credential_provider::ProviderEntry>& providers() const { return providers_; }
  const std::string& bin_dir() const { return bin_dir_; }

 private:
  std::optional<PluginCredentials> cached(const std::string& image);
  void remember(const std::string& image, const PluginCredentials& credentials,
                const std::optional<std::string>& answered_duration, const credential_provider::ProviderEntry& provider);

  const std::vector<credential_provider::ProviderEntry> providers_;
  const std::string bin_dir_;
  platform::async::Clock& clock_;
  std::mutex cache_mutex_;
  std::unordered_map<std::string, CachedCredential> cache_;
};

}  // namespace kelvo::registry
