#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kelvo::platform::tls::x509::testing {

using Der = std::vector<std::uint8_t>;

// Every certificate below is valid from 2020 to 2040 unless its name says otherwise.
inline constexpr std::chrono::sys_seconds kValidationTime{std::chrono::sys_days{std::chrono::year{2030} / 6 / 1}};

// Certificates made by certtool at first use, by name: root (RSA-2048) -> intermediate (ECDSA P-256) -> leaf_*
// (Ed25519 keys), leaf_pss (signed by the root with RSA-PSS), and side chains: noca_intermediate, pathlen0_intermediate
// -> below_pathlen0, permit_intermediate (example.com), exclude_intermediate (bad.example.com), client_intermediate
// (clientAuth only), ed_intermediate, rsa1024_intermediate, loop_a <-> loop_b, and decoy_0..29 (self-signed, named like
// "intermediate", sharing one key).
class TestPki {
 public:
  TestPki();
  ~TestPki();

  const Der& operator[](const std::string& name);
  const std::filesystem::path& pem_file(const std::string& name);

  std::filesystem::path dir;

 private:
  const std::filesystem::path& locked_make(const std::string& name);
  const std::filesystem::path& make(const std::string& name);
  std::string key_path(const std::string& type);
  void run_into(const std::filesystem::path& out, std::vector<std::string> arguments);

  int lock_fd_ = -1;

  std::mutex mutex_;
  std::map<std::string, Der> certs_;
  std::map<std::string, std::filesystem::path> pem_files_;
};

TestPki& test_pki();

// Reads a whole file's bytes.
std::string read_text(const std::filesystem::path& path);

}  // namespace kelvo::platform::tls::x509::testing
