// The certificate-signing proxy as this build has it: not at all.
#include "shim/service/volume/yrs_services.hpp"

namespace kelvo::shim::service::volume {

namespace {

using platform::Error;

class UnavailableCertSigningProxy final : public CertSigningProxy {
 public:
  platform::Result<std::shared_ptr<CertSigningLoop>> signing_loop() override {
    return std::unexpected(Error("the certificate-signing proxy is not available in this build"));
  }
};

}  // namespace

std::shared_ptr<CertSigningProxy> unavailable_cert_signing_proxy() {
  return std::make_shared<UnavailableCertSigningProxy>();
}

}  // namespace kelvo::shim::service::volume
