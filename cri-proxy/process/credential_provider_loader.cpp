#include "cri-proxy/process/credential_provider_loader.hpp"

namespace kelvo::cri_proxy::process {

namespace {

class NoCredentialProviderLoader final : public CredentialProviderLoader {
 public:
  // CredentialProviderLoader
  std::shared_ptr<CredentialProvider> load(const std::string&, const std::string&) override { return nullptr; }
};

}  // namespace

CredentialProviderLoader& no_credential_provider_loader() {
  static NoCredentialProviderLoader loader;
  return loader;
}

}  // namespace kelvo::cri_proxy::process
