#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "crypto/bindings/secret.hpp"
#include "platform/error/error.hpp"

namespace kelvo::cri_proxy::process {

// The parts of a kubeconfig file the Kubernetes API client uses, as written
// (no file named in it is read yet). Secrets are held in wiped buffers and
// never appear in an error or a log line.
struct Kubeconfig {
  struct Cluster {
    std::optional<std::string> server;
    std::optional<std::string> certificate_authority;       // a file
    std::optional<std::string> certificate_authority_data;  // base64
    std::optional<std::string> proxy_url;
  };
  struct Context {
    std::optional<std::string> cluster;
    std::optional<std::string> user;
  };
  struct User {
    std::optional<crypto::bindings::SecretBytes> token;
    std::optional<std::string> token_file;
    std::optional<std::string> client_certificate;       // a file
    std::optional<std::string> client_certificate_data;  // base64
    std::optional<std::string> client_key;               // a file
    std::optional<crypto::bindings::SecretBytes> client_key_data;  // base64
  };

  std::optional<std::string> current_context;
  std::map<std::string, Cluster> clusters;
  std::map<std::string, Context> contexts;
  std::map<std::string, User> users;
};

// Reads and parses the kubeconfig at `path`; the error names the fault
// (the file's own, or where the document is malformed), never a value.
platform::Result<Kubeconfig> read_kubeconfig(const std::filesystem::path& path);

// The same for a document's text.
platform::Result<Kubeconfig> parse_kubeconfig(std::string_view text);

}  // namespace kelvo::cri_proxy::process
