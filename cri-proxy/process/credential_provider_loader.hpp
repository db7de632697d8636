#pragma once

#include <memory>
#include <string>

namespace kelvo::cri_proxy::process {

// The kubelet credential-provider plugins that registry pulls ask for
// credentials; the registry client defines what it offers.
class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
};

// Reads the credential-provider configuration at start-up.
class CredentialProviderLoader {
 public:
  virtual ~CredentialProviderLoader() = default;

  // The provider of the configuration at `config_path` with its plugins in
  // `bin_dir`; none when the file is absent, unreadable or invalid.
  virtual std::shared_ptr<CredentialProvider> load(const std::string& config_path, const std::string& bin_dir) = 0;
};

// This build's loader: the registry client is not part of it, so it loads
// nothing and the proxy runs without a provider.
CredentialProviderLoader& no_credential_provider_loader();

}  // namespace kelvo::cri_proxy::process
