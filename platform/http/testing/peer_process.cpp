/*
 * Runs real servers and proxies as child processes for tests, each on loopback ports and in a
 * temporary directory of its own. Starting one picks ports, lets the peer's configure callback
 * write its config and return its arguments, spawns the program and polls until it accepts a
 * connection. A start that loses a port to another process is tried again. The functions at the
 * end supply the configuration for nginx, lighttpd and tinyproxy. Destroying the returned object
 * stops the program and removes its directory.
 */
#include "platform/http/testing/peer_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>
#include <netinet/in.h>

#include "platform/fs/unique_fd.hpp"
#include "platform/testing/child_watch.hpp"
#include "platform/testing/host_tree.hpp"

namespace kelvo::platform::http::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One budget for a whole start attempt: waiting for the port and then for `settled` share the same
// deadline.
constexpr auto kStartLimit = 20s;
constexpr auto kStopLimit = 10s;
constexpr auto kPollInterval = 20ms;
// Bounds the retries, since a port pinned by first_port may stay taken through all of them.
constexpr int kStartAttempts = 5;
constexpr std::string_view kOutputFile = "output.log";
// Text tinyproxy logs for a connection it accepted; start_tinyproxy waits for it.
constexpr std::string_view kConnectLine = "Connect (file descriptor";

// Socket calls expect address and port in network byte order, hence htonl and htons.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

// Binds to port 0 so that the system picks a port, then reads the choice back. The descriptor
// closes on return, which frees the port for the program but reserves nothing: another process may
// take it first, and PeerProcess::start retries for that case.
Result<std::uint16_t> free_loopback_port() {
  platform::fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(Error::from_errno("socket", errno));
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(Error::from_errno("bind 127.0.0.1:0", errno));
  }
  return ntohs(address.sin_port);
}

namespace {

// Makes a real connection and drops it at once, so the program under test sees one extra client
// for the probe that succeeds.
bool accepts(std::uint16_t port) {
  platform::fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback(port);
  return fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

// The directory takes its name from spec_, as the parameter has been moved from by then.
PeerProcess::PeerProcess(Spec spec) : spec_(std::move(spec)), dir_(platform::testing::make_temp_dir(spec_.name)) {}

// The program is stopped first so that it no longer writes into the directory being removed.
// Errors of the removal are ignored, as a destructor should not throw.
PeerProcess::~PeerProcess() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string PeerProcess::output() const { return platform::testing::log_tail(dir_ / kOutputFile, 64 * 1024); }

// Tells apart the two ways an attempt can fail: an error ends the start at once, while `false`
// from try_start means a port was taken and leads to another attempt. On failure the peer's
// destructor cleans up whatever was begun.
Result<std::unique_ptr<PeerProcess>> PeerProcess::start(Spec spec) {
  if (::access(spec.program.c_str(), X_OK) != 0) {
    return std::unexpected(Error(fmt::format("{} is not installed; scripts/install-deps installs it", spec.program)));
  }
  std::unique_ptr<PeerProcess> peer(new PeerProcess(std::move(spec)));
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    auto started = peer->try_start();
    if (!started) return std::unexpected(std::move(started.error()));
    if (*started) return peer;
  }
  return std::unexpected(Error(fmt::format("{}: its ports were taken {} times", peer->spec_.name, kStartAttempts)));
}

// Makes one attempt: true once the program is ready, false if it ended because an address was in
// use, an error for anything else. Needs at least one port, since readiness is probed on the
// first.
Result<bool> PeerProcess::try_start() {
  ports_.clear();
  for (std::size_t i = 0; i < spec_.ports; ++i) {
    // Only the first port can be pinned, and it stays the same on each attempt; the others are
    // picked afresh.
    if (i == 0 && spec_.first_port) {
      ports_.push_back(*spec_.first_port);
      continue;
    }
    auto port = free_loopback_port();
    if (!port) return std::unexpected(std::move(port.error()));
    ports_.push_back(*port);
  }
  // Called again on every attempt with that attempt's ports, so a configure callback must cope
  // with a directory it has already filled.
  auto args = spec_.configure(dir_, ports_);
  if (!args) return std::unexpected(std::move(args.error()));
  const fs::path output_path = dir_ / kOutputFile;
  // Truncated for each attempt: an "already in use" message left from the last one would otherwise
  // make a different failure look like a taken port.
  platform::fs::UniqueFd output_fd(::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!output_fd) return std::unexpected(Error::from_errno(fmt::format("open {}", output_path.string()), errno));
  process::Command command({spec_.program});
  command.argv.insert(command.argv.end(), args->begin(), args->end());
  command.cwd = dir_;
  command.in = process::Stdio::null();
  command.out = process::Stdio::fd(output_fd.get());
  // Both streams share one descriptor and so one file offset, which keeps them from overwriting
  // each other.
  command.err = process::Stdio::fd(output_fd.get());
  auto child = process::spawn(io_.get_executor(), command);
  if (!child) return std::unexpected(std::move(child.error()).with_context(fmt::format("start {}", spec_.name)));
  child_.emplace(std::move(*child));

  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    if (accepts(ports_.front())) break;
    auto ended = child_->try_wait();
    if (!ended) return std::unexpected(std::move(ended.error()));
    if (*ended) {
      // Forgets the ended child, so that stop() does not signal it and the next attempt starts
      // without one.
      child_.reset();
      // Leaves out the first letter to match both "Address" and "address".
      if (output().find("ddress already in use") != std::string::npos) return false;
      return std::unexpected(Error(
          fmt::format("{} ended during start-up ({}); its output:\n{}", spec_.name, (*ended)->to_string(), output())));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(Error(fmt::format("{} did not listen within {} s", spec_.name, kStartLimit.count())));
    }
    // Sleeps for the poll interval, but wakes early if the child ends, as its pidfd then turns
    // readable.
    platform::testing::wait_readable(child_->pidfd(), kPollInterval);
  }
  // Some peers need more than an open port; an empty `settled` skips this wait.
  while (spec_.settled && !spec_.settled(dir_)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          Error(fmt::format("{} did not log its readiness probe within {} s", spec_.name, kStartLimit.count())));
    }
    platform::testing::wait_readable(child_->pidfd(), kPollInterval);
  }
  return true;
}

// Asks with SIGTERM first and kills only after the limit. Does nothing without a child, so calling
// it again, or after a failed start, is harmless.
void PeerProcess::stop() {
  if (!child_) return;
  (void)child_->kill(SIGTERM);
  // The pidfd turns readable when the process ends, so this returns as soon as it does.
  if (!platform::testing::wait_readable(child_->pidfd(), kStopLimit)) {
    std::fprintf(stderr, "%s ignored SIGTERM for %lld s, killing it\n", spec_.name.c_str(),
                 static_cast<long long>(kStopLimit.count()));
    (void)child_->kill(SIGKILL);
  }
  child_.reset();
}

namespace {

Result<void> write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the check, because buffered text may reach the disk only now and a failed flush
  // shows in the stream's state.
  out.close();
  if (!out) return std::unexpected(Error(fmt::format("write {}", path.string())));
  return {};
}

}  // namespace

Result<std::unique_ptr<PeerProcess>> start_nginx() {
  return PeerProcess::start({
      .name = "nginx",
      .program = "/usr/sbin/nginx",
      .ports = 2,
      .configure = [](const fs::path& dir, std::span<const std::uint16_t> ports) -> Result<std::vector<std::string>> {
        // One process under our own user: with a master run as root, the
        // worker would drop to nobody and could not read the test's files.
        const std::string d = dir.string();
        std::error_code ec;
        fs::create_directories(dir / "www", ec);
        if (ec) return std::unexpected(Error(fmt::format("create {}/www: {}", d, ec.message())));
        // Doubled braces are fmt's escape for the single ones nginx reads. "daemon off" keeps the
        // spawned process itself as the server; a daemon would leave the child to exit during
        // start-up. The temporary paths lie in the test's directory, so the default ones need not
        // be writable.
        const std::string config = fmt::format(
            "daemon off;\nmaster_process off;\npid {0}/nginx.pid;\nerror_log stderr;\n"
            "events {{ worker_connections 512; }}\n"
            "http {{\n"
            "  access_log off;\n"
            "  client_body_temp_path {0}/client_body;\n  proxy_temp_path {0}/proxy;\n"
            "  fastcgi_temp_path {0}/fastcgi;\n  uwsgi_temp_path {0}/uwsgi;\n  scgi_temp_path {0}/scgi;\n"
            "  default_type application/octet-stream;\n"
            "  server {{\n"
            "    listen 127.0.0.1:{1};\n    listen 127.0.0.1:{2} http2;\n    root {0}/www;\n"
            "    location /conn {{ return 200 \"$connection $connection_requests\"; }}\n"
            "    location /hdr {{ return 200 \"via=$http_via pa=$http_proxy_authorization\"; }}\n"
            "    location /put/ {{ dav_methods PUT; create_full_put_path on; client_max_body_size 0; }}\n"
            "  }}\n"
            "}}\n",
            d, ports[0], ports[1]);
        if (auto written = write_file(dir / "nginx.conf", config); !written) return std::unexpected(written.error());
        // "-e stderr" sends messages from before the config is read to output.log too.
        return std::vector<std::string>{"-p", d, "-c", d + "/nginx.conf", "-e", "stderr"};
      },
      .settled = {},
  });
}

namespace {

// Builds a TLS front on `port`. What lies behind it, whether clients need a certificate and
// whether HTTP/2 is offered depend on `front`.
std::string lighttpd_config(const LighttpdTls& front, const fs::path& dir, std::uint16_t port) {
  std::string config = fmt::format(
      "server.modules = (\"mod_gnutls\", \"mod_proxy\", \"mod_cgi\")\n"
      "server.document-root = \"{0}/www\"\nserver.bind = \"127.0.0.1\"\nserver.port = {1}\n"
      "server.errorlog = \"{0}/error.log\"\n"
      "ssl.engine = \"enable\"\nssl.pemfile = \"{2}\"\nssl.privkey = \"{3}\"\n",
      dir.string(), port, front.certificate.string(), front.key.string());
  // Port 0 stands for no backend: instead of proxying every path, lighttpd then runs .sh files
  // under www through /bin/sh.
  if (front.backend_port != 0) {
    config += fmt::format("proxy.server = (\"\" => ((\"host\" => \"{}\", \"port\" => {})))\n", front.backend_host,
                          front.backend_port);
  } else {
    config += "cgi.assign = (\".sh\" => \"/bin/sh\")\n";
  }
  // With "enforce", a client without a certificate that verifies against these roots is refused,
  // not merely noted.
  if (front.client_roots) {
    config += fmt::format(
        "ssl.verifyclient.ca-file = \"{}\"\n"
        "ssl.verifyclient.activate = \"enable\"\nssl.verifyclient.enforce = \"enable\"\n",
        front.client_roots->string());
  }
  // lighttpd offers HTTP/2 by default, so only turning it off needs a line.
  if (!front.http2) config += "server.feature-flags = (\"server.h2proto\" => \"disable\")\n";
  return config;
}

}  // namespace

// The configure callback copies `front`, so it does not depend on the caller's object. A pinned
// front.port lets a test bring a server up on a port it already knows.
Result<std::unique_ptr<PeerProcess>> start_lighttpd_tls(const LighttpdTls& front) {
  return PeerProcess::start({
      .name = "lighttpd",
      .program = "/usr/sbin/lighttpd",
      .ports = 1,
      .first_port = front.port,
      .configure = [=](const fs::path& dir, std::span<const std::uint16_t> ports) -> Result<std::vector<std::string>> {
        std::error_code ec;
        fs::create_directories(dir / "www", ec);
        if (ec) return std::unexpected(Error(fmt::format("create {}: {}", (dir / "www").string(), ec.message())));
        if (auto written = write_file(dir / "lighttpd.conf", lighttpd_config(front, dir, ports[0])); !written) {
          return std::unexpected(written.error());
        }
        // "-D" keeps lighttpd in the foreground, where it can be watched and signalled as the
        // child.
        return std::vector<std::string>{"-D", "-f", (dir / "lighttpd.conf").string()};
      },
      .settled = {},
  });
}

// Runs an HTTP proxy that asks for a login only when credentials are given. It counts as started
// once its log shows the readiness probe's connection; otherwise that line could turn up later,
// among those of the test's own connections.
Result<std::unique_ptr<PeerProcess>> start_tinyproxy(std::optional<ProxyCredentials> credentials) {
  return PeerProcess::start({
      .name = "tinyproxy",
      .program = "/usr/bin/tinyproxy",
      .ports = 1,
      .configure = [credentials = std::move(credentials)](
                       const fs::path& dir, std::span<const std::uint16_t> ports) -> Result<std::vector<std::string>> {
        // No ConnectPort lines: CONNECT reaches any port.
        std::string config = fmt::format(
            "Port {1}\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\nMaxClients 64\n"
            "LogFile \"{0}/tinyproxy.log\"\nPidFile \"{0}/tinyproxy.pid\"\n",
            dir.string(), ports[0]);
        // Read but not moved from, as a retry runs this callback again.
        if (credentials) config += fmt::format("BasicAuth {} {}\n", credentials->user, credentials->password);
        if (auto written = write_file(dir / "tinyproxy.conf", config); !written) {
          return std::unexpected(written.error());
        }
        // "-d" keeps tinyproxy in the foreground, as the child that stop() signals.
        return std::vector<std::string>{"-d", "-c", (dir / "tinyproxy.conf").string()};
      },
      .settled =
          [](const fs::path& dir) {
            return platform::testing::log_tail(dir / "tinyproxy.log", 1 << 20).find(kConnectLine) != std::string::npos;
          },
  });
}

// Includes the line of the readiness probe, so a test that counts connections must allow for it.
std::string tinyproxy_log(const PeerProcess& proxy) {
  return platform::testing::log_tail(proxy.dir() / "tinyproxy.log", 1 << 20);
}

}  // namespace kelvo::platform::http::testing
