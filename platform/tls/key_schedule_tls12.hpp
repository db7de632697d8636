// The TLS 1.2 secrets over the PRF: the master secret, plain (RFC 5246,
// section 8.1) or extended (RFC 7627), the record keys of the key block
// (section 6.3) and the Finished values (section 7.4.9).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/bindings/tls12_prf.hpp"
#include "platform/tls/alert.hpp"
#include "platform/tls/cipher_suite.hpp"
#include "platform/tls/key_log.hpp"
#include "platform/tls/messages.hpp"
#include "platform/tls/record_protection.hpp"

namespace kelvo::platform::tls {

struct Tls12RecordKeys {
  RecordProtection client;
  RecordProtection server;
};

class Tls12Secrets {
 public:
  // With `session_hash` (the transcript through ClientKeyExchange) the
  // extended master secret; without, the plain one from the randoms. A
  // test's `key_log` is told the master secret.
  static TlsResult<Tls12Secrets> create(const CipherSuite& suite, std::span<const std::uint8_t> premaster_secret,
                                        const HelloRandom& client_random, const HelloRandom& server_random,
                                        std::span<const std::uint8_t> session_hash, KeyLogObserver* key_log = nullptr);

  // The keys of both directions; `client_side` says which one seals.
  TlsResult<Tls12RecordKeys> record_keys(bool client_side) const;
  // verify_data of the client's or the server's Finished over the
  // transcript hash.
  TlsResult<std::array<std::uint8_t, 12>> finished(bool client, std::span<const std::uint8_t> transcript_hash) const;

 private:
  Tls12Secrets(const CipherSuite& suite, crypto::bindings::Tls12Prf master, const HelloRandom& client_random,
               const HelloRandom& server_random)
      : suite_(&suite), master_(std::move(master)), client_random_(client_random), server_random_(server_random) {}

  const CipherSuite* suite_;
  crypto::bindings::Tls12Prf master_;
  HelloRandom client_random_;
  HelloRandom server_random_;
};

}  // namespace kelvo::platform::tls
