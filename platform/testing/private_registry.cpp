/*
 * Runs a throwaway container registry on a loopback port for tests and copies image archives into
 * it. start checks the needed programs, makes a temporary directory, writes the password file and
 * configuration there, spawns the registry and waits until its log tells the port. host, url and
 * copy_archive depend on that port, so they are of use once start has succeeded. The object owns
 * both process and directory: its destructor stops the first, then deletes the second.
 */
#include "platform/testing/private_registry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "platform/fs/unique_fd.hpp"
#include "platform/process/read.hpp"
#include "platform/testing/child_watch.hpp"
#include "platform/testing/run.hpp"
#include "shared-types/base64.hpp"

namespace kelvo::platform::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kStartLimit = 20s;
constexpr auto kStopLimit = 10s;
constexpr auto kPollInterval = 20ms;
constexpr auto kToolLimit = 120s;
constexpr std::size_t kToolOutputCap = 1 << 20;
// Has to match the registry's log text and the address in write_config, since the port is learned
// from this line.
constexpr std::string_view kListening = "listening on 127.0.0.1:";

Result<void> require_program(const char* path) {
  if (::access(path, X_OK) == 0) return {};
  return std::unexpected(
      Error(fmt::format("{} is not installed; scripts/install-deps installs it", fs::path(path).filename().string())));
}

// The port of the registry's "listening on 127.0.0.1:<port>" line, once it is in `log`.
std::optional<std::uint16_t> listening_port(std::string_view log) {
  const auto at = log.find(kListening);
  if (at == std::string_view::npos) return std::nullopt;
  const char* begin = log.data() + at + kListening.size();
  std::uint16_t port = 0;
  // from_chars stops at the first character that is no digit, so "43121" followed by a quote gives
  // 43121. A number above 65535 is an error and, like 0, counts as no port.
  const auto parsed = std::from_chars(begin, log.data() + log.size(), port);
  if (parsed.ec != std::errc{} || port == 0) return std::nullopt;
  return port;
}

// Runs a helper program to its end; its failure carries what it said.
Result<std::string> run_tool(boost::asio::io_context& io, process::Command command) {
  // Copied out now, because the command is moved away before the error messages need the name.
  const std::string program = command.argv.front();
  auto output = run(io, process::output(std::move(command), kToolOutputCap), kToolLimit);
  if (!output) return std::unexpected(std::move(output.error()).with_context(program));
  // A program that ran but failed is reported with its exit status and what it wrote to stderr.
  if (!output->status.success()) {
    return std::unexpected(Error(fmt::format("{} {}: {}", program, output->status.to_string(), output->err)));
  }
  return std::move(output->out);
}

}  // namespace

PrivateRegistry::PrivateRegistry(fs::path dir, std::optional<Credentials> credentials, std::optional<Tls> tls)
    : dir_(std::move(dir)), credentials_(std::move(credentials)), tls_(std::move(tls)) {}

Result<std::unique_ptr<PrivateRegistry>> PrivateRegistry::start(std::optional<Credentials> credentials,
                                                                std::optional<Tls> tls) {
  // The programs are checked before anything is made, so a machine lacking one gets a clear
  // message and no leftovers.
  for (const char* program : {kRegistryBinary, kSkopeoBinary}) {
    if (auto found = require_program(program); !found) return std::unexpected(std::move(found.error()));
  }
  if (credentials) {
    if (auto found = require_program(kHtpasswdBinary); !found) return std::unexpected(std::move(found.error()));
  }
  // A writable array, because mkdtemp puts the chosen name in place of the X's.
  char tmpl[] = "/tmp/kreg-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return std::unexpected(Error::from_errno("mkdtemp /tmp/kreg-XXXXXX", errno));
  // From here on the destructor cleans up whatever a failing step leaves.
  std::unique_ptr<PrivateRegistry> self(new PrivateRegistry(tmpl, std::move(credentials), std::move(tls)));
  // Both files have to be there before the spawn, as the registry reads its configuration at start
  // and that names the password file.
  if (auto written = self->write_htpasswd(); !written) return std::unexpected(std::move(written.error()));
  if (auto written = self->write_config(); !written) return std::unexpected(std::move(written.error()));
  if (auto spawned = self->spawn_registry(); !spawned) return std::unexpected(std::move(spawned.error()));
  if (auto listening = self->wait_until_listening(); !listening) return std::unexpected(std::move(listening.error()));
  return self;
}

PrivateRegistry::~PrivateRegistry() {
  // The registry keeps its storage and log in the directory, so it has to be gone before the
  // directory is removed.
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (ec) std::fprintf(stderr, "PrivateRegistry: remove %s: %s\n", dir_.c_str(), ec.message().c_str());
}

std::string PrivateRegistry::host() const { return fmt::format("127.0.0.1:{}", port_); }

std::string PrivateRegistry::url(std::string_view path) const {
  return fmt::format("{}://{}{}", tls_ ? "https" : "http", host(), path);
}

std::optional<std::string> PrivateRegistry::basic_authorization() const {
  if (!credentials_) return std::nullopt;
  // The whole value of an Authorization header, scheme included.
  return "Basic " + shared_types::encode_base64(credentials_->username + ":" + credentials_->password);
}

std::string PrivateRegistry::log() const { return log_tail(log_path(), 64 * 1024); }

Result<void> PrivateRegistry::write_htpasswd() {
  if (!credentials_) return {};
  // -B picks bcrypt, the hash the registry accepts, -b takes the password from the arguments, and
  // -n prints the line instead of changing a file.
  process::Command command({kHtpasswdBinary, "-Bbn", credentials_->username, credentials_->password});
  auto line = run_tool(io_, std::move(command));
  if (!line) return std::unexpected(std::move(line.error()));
  std::ofstream out(dir_ / "htpasswd", std::ios::binary | std::ios::trunc);
  out << *line;
  out.close();
  if (!out) return std::unexpected(Error(fmt::format("write {}", (dir_ / "htpasswd").string())));
  return {};
}

Result<void> PrivateRegistry::write_config() {
  // mkdtemp names hold only [A-Za-z0-9], so the paths need no YAML quoting.
  const std::string auth = credentials_ ? fmt::format("auth:\n  htpasswd:\n    realm: {}\n    path: {}\n", kRealm,
                                                      (dir_ / "htpasswd").string())
                                        : "";
  // The test's own paths: made by mkdtemp or the test, never YAML-special.
  const std::string tls =
      tls_ ? fmt::format("  tls:\n    certificate: {}\n    key: {}\n", tls_->certificate.string(), tls_->key.string())
           : "";
  // Port 0 lets the kernel pick a free port, so registries running side by side don't collide. The
  // order of the last two pieces matters: the TLS text is indented to belong to "http", so it must
  // come straight after it, while the auth text opens a section of its own.
  const std::string config = fmt::format(
      "version: 0.1\n"
      "log:\n"
      "  level: info\n"
      "  formatter: text\n"
      "  accesslog:\n"
      "    disabled: true\n"
      "storage:\n"
      "  filesystem:\n"
      "    rootdirectory: {}\n"
      "http:\n"
      "  addr: 127.0.0.1:0\n"
      "  secret: kelvo-test-registry-secret\n"
      "{}{}",
      (dir_ / "storage").string(), tls, auth);
  const fs::path path = dir_ / "config.yml";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << config;
  out.close();
  if (!out) return std::unexpected(Error(fmt::format("write {}", path.string())));
  return {};
}

Result<void> PrivateRegistry::spawn_registry() {
  const fs::path log = log_path();
  // Both output streams share this one file, which is where the port is looked for and where the
  // error messages get their log text.
  platform::fs::UniqueFd log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!log_fd) return std::unexpected(Error::from_errno(fmt::format("open {}", log.string()), errno));
  process::Command command({kRegistryBinary, "serve", (dir_ / "config.yml").string()});
  // REGISTRY_* variables would override the configuration file.
  command.clear_env = true;
  command.cwd = dir_;
  command.in = process::Stdio::null();
  command.out = process::Stdio::fd(log_fd.get());
  command.err = process::Stdio::fd(log_fd.get());
  auto child = process::spawn(io_.get_executor(), command);
  if (!child) return std::unexpected(std::move(child.error()).with_context("start docker-registry"));
  child_.emplace(std::move(*child));
  return {};
}

Result<void> PrivateRegistry::wait_until_listening() {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    // Reads much further back than log() does, so that later output doesn't push the line with the
    // port out of view. The log is looked at before the exit and deadline checks, so a registry
    // that is already listening is accepted even at the limit.
    if (auto port = listening_port(log_tail(log_path(), 1 << 20))) {
      port_ = *port;
      return {};
    }
    auto ended = child_->try_wait();
    if (!ended) return std::unexpected(std::move(ended.error()).with_context("wait for docker-registry"));
    // An empty result means that the registry still runs. Its end is reported at once, with the
    // log, rather than after the full time limit.
    if (*ended) {
      return std::unexpected(
          Error(fmt::format("docker-registry ended during start-up ({}); its log:\n{}", (*ended)->to_string(), log())));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          Error(fmt::format("docker-registry did not listen within {} s; its log:\n{}", kStartLimit.count(), log())));
    }
    // The pidfd turns readable when the registry dies, which ends the pause early.
    wait_readable(child_->pidfd(), kPollInterval);
  }
}

void PrivateRegistry::stop() {
  // Nothing to stop when start failed before the spawn or stop has already run.
  if (!child_) return;
  (void)child_->kill(SIGTERM);
  // The pidfd becomes readable when the process ends, so a registry that heeds SIGTERM is waited
  // for no longer than it takes.
  if (!wait_readable(child_->pidfd(), kStopLimit)) {
    std::fprintf(stderr, "PrivateRegistry: docker-registry ignored SIGTERM for %lld s, killing it\n",
                 static_cast<long long>(kStopLimit.count()));
    (void)child_->kill(SIGKILL);
  }
  // The handle reaps the ended child (and kills one that still runs).
  child_.reset();
}

Result<void> PrivateRegistry::copy_archive(const fs::path& archive, std::string_view repository, std::string_view tag,
                                           const std::optional<fs::path>& encryption_key) {
  // --insecure-policy does without a signature policy file, and --dest-tls-verify=false allows
  // both plain HTTP and a test's self-signed certificate.
  process::Command command({kSkopeoBinary, "--insecure-policy", "copy", "--dest-tls-verify=false"});
  // With a key, skopeo encrypts the layers on the way in; the archive itself stays as it is.
  if (encryption_key) command.argv.push_back("--encryption-key=jwe:" + encryption_key->string());
  if (credentials_)
    command.argv.push_back(fmt::format("--dest-creds={}:{}", credentials_->username, credentials_->password));
  command.argv.push_back("oci-archive:" + archive.string());
  command.argv.push_back(fmt::format("docker://{}/{}:{}", host(), repository, tag));
  // No proxy, auth file or policy of the machine's: only what this command says.
  command.clear_env = true;
  // Points the places where skopeo looks for settings and puts temporary files into the registry's
  // directory, so they vanish with it.
  for (const char* name : {"HOME", "TMPDIR", "XDG_RUNTIME_DIR"}) command.env[name] = dir_.string();
  // The cleared environment has no PATH, so a fixed one is given for programs that skopeo may
  // start.
  command.env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
  auto copied = run_tool(io_, std::move(command));
  if (!copied)
    return std::unexpected(std::move(copied.error()).with_context(fmt::format("copy {} in", archive.string())));
  return {};
}

}  // namespace kelvo::platform::testing
