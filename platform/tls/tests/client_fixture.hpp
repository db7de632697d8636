// What the client's tests share: the client against the scripted server.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tls/client.hpp"
#include "platform/tls/testing/scripted_server.hpp"

namespace kelvo::platform::tls::tests {

using testing::Bytes;
using testing::ScriptedServer;
using testing::ServerScript;

struct ClientSettings {
  std::vector<std::string> suites{};
  std::vector<std::string> alpn{};
  std::string server_name = "server.example";
  Bytes pinned = testing::kServerCertificate;
  Alert verifier_refusal = Alert::kBadCertificate;
};

inline ClientConnection start_client(const ClientSettings& settings = {}) {
  auto client =
      ClientConnection::start({std::make_shared<testing::FakeProvider>(),
                               std::make_shared<testing::PinnedVerifier>(settings.pinned, settings.verifier_refusal),
                               {settings.suites, {}, {}},
                               settings.alpn,
                               settings.server_name});
  EXPECT_TRUE(client.has_value());
  return *std::move(client);
}

// Passes bytes back and forth until both sides are quiet or the client
// refuses; the server then reads the client's last words (its alert).
inline TlsResult<void> run(ClientConnection& client, ScriptedServer& server) {
  for (;;) {
    const auto answer = server.receive(client.take_output());
    if (answer.empty()) return {};
    if (auto received = client.receive(answer); !received) {
      server.receive(client.take_output());
      return received;
    }
  }
}

inline Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

struct BadServer {
  std::string name;
  ServerScript script;
  ClientSettings client;
  Alert alert;
  std::string text;
};

class Tls13Client : public ::testing::Test {};

}  // namespace kelvo::platform::tls::tests
