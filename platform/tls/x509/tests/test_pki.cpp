#include "platform/tls/x509/tests/test_pki.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "build_paths.hpp"
#include "platform/tls/testing/certtool.hpp"
#include "platform/tls/x509/pem.hpp"

namespace kelvo::platform::tls::x509::testing {
namespace {

constexpr const char* kDates =
    "activation_date = \"2020-01-01 00:00:00 UTC\"\nexpiration_date = \"2040-01-01 00:00:00 UTC\"\n";
constexpr const char* kCa = "ca\ncert_signing_key\n";
constexpr const char* kServer = "tls_www_server\nsigning_key\n";

std::string with_dates(const std::string& body) { return body + kDates; }

struct Recipe {
  std::string template_text;
  std::string key;
  std::string issuer;  // empty: self-signed
  std::vector<std::string> extra;
};

const std::map<std::string, std::vector<std::string>>& key_types() {
  static const std::map<std::string, std::vector<std::string>> types{
      {"rsa", {"--key-type", "rsa", "--bits", "2048"}},
      {"rsa1024", {"--key-type", "rsa", "--bits", "1024"}},
      {"ec", {"--key-type", "ecdsa", "--curve", "secp256r1"}},
      {"ed", {"--key-type", "ed25519"}},
      {"loop_a", {"--key-type", "ecdsa", "--curve", "secp256r1"}},
      {"loop_b", {"--key-type", "ecdsa", "--curve", "secp256r1"}},
      {"decoy", {"--key-type", "ecdsa", "--curve", "secp256r1"}},
  };
  return types;
}

std::map<std::string, Recipe> recipes() {
  const std::string ca = kCa;
  const std::string server = kServer;
  const std::string www = "dns_name = \"www.example.com\"\n";
  const std::string leaf = "cn = \"leaf\"\n";
  auto leaf_of = [&](const std::string& body, const std::string& issuer) {
    return Recipe{with_dates(leaf + body + server), "ed", issuer, {}};
  };
  std::map<std::string, Recipe> made{
      {"root", {with_dates("cn = \"Test Root\"\n" + ca), "rsa", "", {}}},
      {"intermediate", {with_dates("cn = \"Test Intermediate\"\n" + ca), "ec", "root", {}}},
      {"leaf_valid", leaf_of(www, "intermediate")},
      {"leaf_expired",
       {leaf + www + server +
            "activation_date = \"2020-01-01 00:00:00 UTC\"\nexpiration_date = \"2025-01-01 00:00:00 UTC\"\n",
        "ed",
        "intermediate",
        {}}},
      {"leaf_not_yet_valid",
       {leaf + www + server +
            "activation_date = \"2035-01-01 00:00:00 UTC\"\nexpiration_date = \"2040-01-01 00:00:00 UTC\"\n",
        "ed",
        "intermediate",
        {}}},
      {"leaf_wildcard", leaf_of("dns_name = \"*.example.com\"\n", "intermediate")},
      {"leaf_ip", leaf_of("ip_address = \"192.0.2.7\"\n", "intermediate")},
      {"leaf_ip_as_dns", leaf_of("dns_name = \"192.0.2.7\"\n", "intermediate")},
      {"leaf_cn_only", {with_dates("cn = \"www.example.com\"\n" + server), "ed", "intermediate", {}}},
      {"leaf_client_auth", {with_dates(leaf + www + "tls_www_client\nsigning_key\n"), "ed", "intermediate", {}}},
      {"leaf_unknown_critical", leaf_of(www + "add_critical_extension = \"1.2.3.4.5.6 0x0500\"\n", "intermediate")},
      {"leaf_sha1", {with_dates(leaf + www + server), "ed", "intermediate", {"--hash", "SHA1"}}},
      {"noca_intermediate", {with_dates("cn = \"No CA Intermediate\"\nsigning_key\n"), "ec", "root", {}}},
      {"leaf_below_noca", leaf_of(www, "noca_intermediate")},
      {"pathlen0_intermediate", {with_dates("cn = \"Pathlen 0\"\npath_len = 0\n" + ca), "ec", "root", {}}},
      {"below_pathlen0", {with_dates("cn = \"Below Pathlen 0\"\n" + ca), "ec", "pathlen0_intermediate", {}}},
      {"leaf_below_pathlen0", leaf_of(www, "below_pathlen0")},
      {"permit_intermediate",
       {with_dates("cn = \"Permit\"\nnc_permit_dns = \"example.com\"\n" + ca), "ec", "root", {}}},
      {"leaf_permitted", leaf_of(www, "permit_intermediate")},
      {"leaf_not_permitted", leaf_of("dns_name = \"www.example.org\"\n", "permit_intermediate")},
      {"exclude_intermediate",
       {with_dates("cn = \"Exclude\"\nnc_exclude_dns = \"bad.example.com\"\n" + ca), "ec", "root", {}}},
      {"leaf_not_excluded", leaf_of(www, "exclude_intermediate")},
      {"leaf_excluded", leaf_of("dns_name = \"bad.example.com\"\n", "exclude_intermediate")},
      {"leaf_wildcard_over_excluded", leaf_of("dns_name = \"*.example.com\"\n", "exclude_intermediate")},
      {"client_intermediate", {with_dates("cn = \"Client CA\"\ntls_www_client\n" + ca), "ec", "root", {}}},
      {"leaf_below_client_intermediate", leaf_of(www, "client_intermediate")},
      {"ed_intermediate", {with_dates("cn = \"Ed25519 CA\"\n" + ca), "ed", "root", {}}},
      {"leaf_below_ed", leaf_of(www, "ed_intermediate")},
      {"leaf_pss", {with_dates(leaf + www + server), "ed", "root", {"--sign-params", "RSA-PSS"}}},
      {"rsa1024_intermediate", {with_dates("cn = \"RSA 1024\"\n" + ca), "rsa1024", "root", {}}},
      {"leaf_below_rsa1024", leaf_of(www, "rsa1024_intermediate")},
      // Two CAs that certify each other, and nothing leading to the root.
      {"loop_a_self", {with_dates("cn = \"Loop A\"\n" + ca), "loop_a", "", {}}},
      {"loop_b_self", {with_dates("cn = \"Loop B\"\n" + ca), "loop_b", "", {}}},
      {"loop_a", {with_dates("cn = \"Loop A\"\n" + ca), "loop_a", "loop_b_self", {}}},
      {"loop_b", {with_dates("cn = \"Loop B\"\n" + ca), "loop_b", "loop_a_self", {}}},
      {"leaf_below_loop", leaf_of(www, "loop_a_self")},
  };
  // Self-signed CAs with the real intermediate's name and a key of their own:
  // with every signature taken as good, any of them could issue any other.
  for (int i = 0; i < 30; ++i) {
    made["decoy_" + std::to_string(i)] = {with_dates("cn = \"Test Intermediate\"\n" + ca), "decoy", "", {}};
  }
  return made;
}

const std::map<std::string, Recipe>& all_recipes() {
  static const std::map<std::string, Recipe> all = recipes();
  return all;
}

}  // namespace

// The certificates are kept in the build tree for every later test process,
// under a name that changes with the recipes; a lock keeps concurrent test
// processes from making the same certificate twice.
TestPki::TestPki() {
  std::string recipes_text;
  for (const auto& [name, recipe] : all_recipes()) {
    recipes_text += name + recipe.template_text + recipe.key + recipe.issuer;
    for (const auto& argument : recipe.extra) recipes_text += argument;
  }
  dir =
      std::filesystem::path(build_paths::kX509TestPki) / fmt::format("{:016x}", std::hash<std::string>{}(recipes_text));
  std::filesystem::create_directories(dir);
  lock_fd_ = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) throw std::runtime_error("cannot open the certificate lock");
}

TestPki::~TestPki() { ::close(lock_fd_); }

// certtool writes `out` under a temporary name, so that a file found is whole.
void TestPki::run_into(const std::filesystem::path& out, std::vector<std::string> arguments) {
  std::filesystem::path partial = out.string() + ".partial";
  arguments.insert(arguments.end(), {"--outfile", partial.string()});
  tls::testing::run_certtool(std::move(arguments));
  std::filesystem::rename(partial, out);
}

std::string TestPki::key_path(const std::string& type) {
  std::filesystem::path path = dir / (type + ".key");
  if (!std::filesystem::exists(path)) {
    std::vector<std::string> arguments = key_types().at(type);
    arguments.insert(arguments.begin(), "--generate-privkey");
    run_into(path, std::move(arguments));
  }
  return path.string();
}

const std::filesystem::path& TestPki::pem_file(const std::string& name) {
  std::scoped_lock lock(mutex_);
  return locked_make(name);
}

const std::filesystem::path& TestPki::locked_make(const std::string& name) {
  ::flock(lock_fd_, LOCK_EX);
  try {
    const std::filesystem::path& made = make(name);
    ::flock(lock_fd_, LOCK_UN);
    return made;
  } catch (...) {
    ::flock(lock_fd_, LOCK_UN);
    throw;
  }
}

const std::filesystem::path& TestPki::make(const std::string& name) {
  if (auto found = pem_files_.find(name); found != pem_files_.end()) {
    return found->second;
  }
  const auto& all = all_recipes();
  const Recipe& recipe = all.at(name);
  std::filesystem::path out = dir / (name + ".pem");
  if (!std::filesystem::exists(out)) {
    std::filesystem::path template_path = dir / (name + ".tmpl");
    std::ofstream(template_path) << recipe.template_text;
    std::vector<std::string> arguments{"--load-privkey", key_path(recipe.key), "--template", template_path.string()};
    if (recipe.issuer.empty()) {
      arguments.insert(arguments.begin(), "--generate-self-signed");
    } else {
      std::string issuer_pem = make(recipe.issuer).string();
      arguments.insert(arguments.begin(), {"--generate-certificate", "--load-ca-certificate", issuer_pem,
                                           "--load-ca-privkey", key_path(all.at(recipe.issuer).key)});
    }
    arguments.insert(arguments.end(), recipe.extra.begin(), recipe.extra.end());
    run_into(out, std::move(arguments));
  }
  auto certificates = pem_certificates(read_text(out));
  if (!certificates || certificates->size() != 1) {
    throw std::runtime_error("certtool wrote no certificate for " + name);
  }
  certs_[name] = std::move(certificates->front());
  return pem_files_[name] = out;
}

const Der& TestPki::operator[](const std::string& name) {
  std::scoped_lock lock(mutex_);
  locked_make(name);
  return certs_.at(name);
}

TestPki& test_pki() {
  static TestPki pki;
  return pki;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kelvo::platform::tls::x509::testing
