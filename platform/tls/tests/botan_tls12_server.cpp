// A TLS 1.2 echo server on Botan 2's TLS::Server, as a second, independent
// peer of the client's tests: botan_tls12_server PORT CERT.pem KEY.p8
// serves one connection after another on loopback until it is killed.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <botan/auto_rng.h>
#include <botan/credentials_manager.h>
#include <botan/data_src.h>
#include <botan/pkcs8.h>
#include <botan/tls_callbacks.h>
#include <botan/tls_policy.h>
#include <botan/tls_server.h>
#include <botan/tls_session_manager.h>
#include <botan/x509cert.h>
#include <netinet/in.h>

namespace {

// Leaves TLS 1.2 as the one version, with ECDH key exchange and AEAD ciphers. A client that offers
// none of these combinations fails the handshake.
constexpr const char* kPolicy =
    "allow_tls10 = false\n"
    "allow_tls11 = false\n"
    "allow_tls12 = true\n"
    "allow_dtls10 = false\n"
    "allow_dtls12 = false\n"
    "ciphers = ChaCha20Poly1305 AES-256/GCM AES-128/GCM\n"
    "macs = AEAD\n"
    "key_exchange_methods = ECDH\n"
    "signature_methods = ECDSA RSA\n"
    "key_exchange_groups = x25519 secp256r1 secp384r1\n";

class Credentials final : public Botan::Credentials_Manager {
 public:
  // Both files are loaded here, before main opens its listener, so an unreadable certificate or
  // key ends the program before it accepts a connection.
  Credentials(const std::string& certificate, const std::string& key) : certificate_(certificate), key_(load(key)) {}

  // Botan asks with the key types it could use, such as "RSA" or "ECDSA". The chain is the one
  // certificate when the key's algorithm is among them, and an empty answer says there is none for
  // those types.
  std::vector<Botan::X509_Certificate> cert_chain(const std::vector<std::string>& key_types, const std::string&,
                                                  const std::string&) override {
    for (const auto& type : key_types) {
      if (type == key_->algo_name()) return {certificate_};
    }
    return {};
  }

  // Ownership stays with key_. The pointer remains valid because main's Credentials outlives each
  // Server that serve creates.
  Botan::Private_Key* private_key_for(const Botan::X509_Certificate&, const std::string&, const std::string&) override {
    return key_.get();
  }

 private:
  // No passphrase is passed, so the PKCS#8 file must be unencrypted.
  static std::unique_ptr<Botan::Private_Key> load(const std::string& path) {
    Botan::DataSource_Stream in(path);
    return Botan::PKCS8::load_key(in);
  }

  Botan::X509_Certificate certificate_;
  std::unique_ptr<Botan::Private_Key> key_;
};

class Echo final : public Botan::TLS::Callbacks {
 public:
  explicit Echo(int socket) : socket_(socket) {}

  // The Server takes its callbacks in its constructor, so the pointer back to it can only be set
  // afterwards. It must be set before received_data runs, because the callbacks below use it.
  void set_server(Botan::TLS::Server* server) { server_ = server; }
  bool closed() const { return closed_; }

  void tls_emit_data(const std::uint8_t data[], std::size_t size) override {
    // send may take part of the data, so the loop goes on with the rest. MSG_NOSIGNAL makes a
    // vanished peer an error return instead of a SIGPIPE that would kill the process.
    while (size > 0) {
      const ssize_t written = ::send(socket_, data, size, MSG_NOSIGNAL);
      if (written <= 0) {
        closed_ = true;
        return;
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  }

  void tls_record_received(std::uint64_t, const std::uint8_t data[], std::size_t size) override {
    server_->send(data, size);
  }

  void tls_alert(Botan::TLS::Alert alert) override {
    // A close_notify is answered with our own before the flag is set. Other alerts just end the
    // loop in serve.
    if (alert.type() == Botan::TLS::Alert::CLOSE_NOTIFY) server_->close();
    closed_ = true;
  }

  // False tells Botan not to store the session, so no later connection resumes it.
  bool tls_session_established(const Botan::TLS::Session&) override { return false; }

 private:
  int socket_;
  Botan::TLS::Server* server_ = nullptr;
  bool closed_ = false;
};

void serve(int socket, Credentials& credentials, Botan::RandomNumberGenerator& rng) {
  // The Server keeps references to these objects, so they are declared before it and destroyed
  // after it.
  Botan::TLS::Session_Manager_Noop sessions;
  Botan::TLS::Text_Policy policy{std::string(kPolicy)};
  Echo echo(socket);
  Botan::TLS::Server server(echo, sessions, credentials, policy, rng);
  echo.set_server(&server);
  std::vector<std::uint8_t> buffer(16 * 1024);
  while (!echo.closed()) {
    const ssize_t read = ::recv(socket, buffer.data(), buffer.size(), 0);
    // Zero means the peer closed its side and a negative value is an error. Both end this
    // connection but not the program.
    if (read <= 0) break;
    try {
      server.received_data(buffer.data(), static_cast<std::size_t>(read));
    } catch (const std::exception&) {
      break;  // the alert went out
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT CERT.pem KEY.p8\n", argv[0]);
    return 2;
  }
  Botan::AutoSeeded_RNG rng;
  Credentials credentials(argv[2], argv[3]);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // SO_REUSEADDR lets a restarted server bind its port while old connections still linger in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0) {
    std::perror("listen");
    return 1;
  }
  for (;;) {
    const int socket = ::accept(listener, nullptr, nullptr);
    if (socket < 0) continue;
    serve(socket, credentials, rng);
    ::close(socket);
  }
}
