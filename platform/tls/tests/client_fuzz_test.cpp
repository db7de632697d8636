// Arbitrary server bytes into the client after its ClientHello: every input
// ends in a refusal or waits for more, never in a crash or a leak. The first
// byte splits the input into two reads, so that records cross reads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/tls/client.hpp"
#include "platform/tls/testing/fake_provider.hpp"

namespace tls = kelvo::platform::tls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto provider = std::make_shared<tls::testing::FakeProvider>();
  static const auto verifier = std::make_shared<tls::testing::PinnedVerifier>(tls::testing::Bytes{1});
  auto client = tls::ClientConnection::start({provider, verifier, {}, {"h2"}, "server.example"});
  if (!client) return 0;
  static_cast<void>(client->take_output());
  const std::span<const std::uint8_t> input(data, size);
  const std::size_t split = input.empty() ? 0 : input[0] % input.size();
  if (client->receive(input.first(split))) static_cast<void>(client->receive(input.subspan(split)));
  static_cast<void>(client->take_output());
  return 0;
}
