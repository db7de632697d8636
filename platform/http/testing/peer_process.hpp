#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/error/error.hpp"
#include "platform/process/child.hpp"

namespace kelvo::platform::http::testing {

// A port of 127.0.0.1 the kernel had free a moment ago: whoever listens on
// it next may still lose it.
Result<std::uint16_t> free_loopback_port();

// A real HTTP peer (nginx, tinyproxy) of the test's own, on free ports of
// 127.0.0.1, configured in a fresh temporary directory. Stopped and the
// directory removed when destroyed; never the package's service.
class PeerProcess {
 public:
  struct Spec {
    std::string name;       // for errors
    std::string program;    // absolute path
    std::size_t ports = 1;  // free ports the peer listens on
    // The first port instead of a free one (a private network namespace's own).
    std::optional<std::uint16_t> first_port{};
    // Writes the configuration into the directory and gives the arguments after the program.
    std::function<Result<std::vector<std::string>>(const std::filesystem::path& dir,
                                                   std::span<const std::uint16_t> ports)>
        configure;
    // True once what the readiness probe's connection caused has settled
    // (a log line), so that tests see only their own traffic; none: at once.
    std::function<bool(const std::filesystem::path& dir)> settled;
  };

  // Starts the peer and waits (bounded) until its first port accepts. A port
  // someone took in the meantime gives new ports and another start.
  static Result<std::unique_ptr<PeerProcess>> start(Spec spec);

  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess();

  std::uint16_t port(std::size_t index = 0) const { return ports_.at(index); }
  const std::filesystem::path& dir() const { return dir_; }
  // What the peer wrote to its stdout and stderr.
  std::string output() const;

 private:
  explicit PeerProcess(Spec spec);
  // False when a port was taken and another start may succeed.
  Result<bool> try_start();
  void stop();

  Spec spec_;
  std::filesystem::path dir_;
  std::vector<std::uint16_t> ports_;
  boost::asio::io_context io_;
  std::optional<process::Child> child_;
};

// nginx 1.22 as one process: port(0) serves HTTP/1.1, port(1) HTTP/2 with
// prior knowledge. Files under dir()/"www" are served, and stored there by a
// PUT under /put/; /conn answers
// "<connection number> <requests on it>", /hdr "via=<Via> pa=<Proxy-Authorization>".
Result<std::unique_ptr<PeerProcess>> start_nginx();

struct LighttpdTls {
  std::filesystem::path certificate;  // a PEM chain
  std::filesystem::path key;
  // Where requests go, on backend_host; 0: the files under dir()/"www" are
  // served, and a "*.sh" there runs as a CGI script.
  std::uint16_t backend_port = 0;
  // When set, every client must present a certificate these roots (PEM) verify.
  std::optional<std::filesystem::path> client_roots{};
  bool http2 = true;                    // offered through ALPN
  std::optional<std::uint16_t> port{};  // none: a free one
  std::string backend_host = "127.0.0.1";
};

// lighttpd 1.4 with its GnuTLS module as a TLS front on 127.0.0.1.
Result<std::unique_ptr<PeerProcess>> start_lighttpd_tls(const LighttpdTls& front);

struct ProxyCredentials {
  std::string user;
  std::string password;
};

// tinyproxy 1.11 in the foreground, relaying and tunnelling to any port;
// with `credentials`, Basic authentication is required (no credentials
// answer 407, wrong ones 401). Its log (one "Connect (file descriptor N)"
// line per client connection, the readiness probe's among them) is
// tinyproxy_log().
Result<std::unique_ptr<PeerProcess>> start_tinyproxy(std::optional<ProxyCredentials> credentials = std::nullopt);
std::string tinyproxy_log(const PeerProcess& proxy);

}  // namespace kelvo::platform::http::testing
