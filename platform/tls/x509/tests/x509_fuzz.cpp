// Reads the input as PEM text, then parses it as a certificate and, when it
// parses, validates it as a server certificate chaining to itself, with every
// signature taken as good.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/tls/x509/pem.hpp"
#include "platform/tls/x509/verifier.hpp"

using namespace kelvo::platform::tls::x509;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)pem_certificates(std::string_view(reinterpret_cast<const char*>(data), size));
  Bytes input(data, size);
  if (!parse_certificate(input)) {
    return 0;
  }
  RootStore roots;
  (void)roots.add_der(input);
  ServerCertVerifier verifier(roots, [](const SignedData&) { return true; });
  Bytes intermediates[] = {input, input};
  (void)verifier.verify_server_cert(input, intermediates, "www.example.com",
                                    std::chrono::sys_days{std::chrono::year{2030} / 1 / 1});
  return 0;
}
