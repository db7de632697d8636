#include "cri-proxy/process/kubeconfig.hpp"

#include <string.h>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "cri-proxy/process/secret_text.hpp"
#include "platform/fs/files.hpp"

namespace kelvo::cri_proxy::process {

namespace {

using platform::Error;

// Inline certificates and keys make a kubeconfig large, but not this large.
constexpr std::size_t kKubeconfigMaxBytes = 16 * 1024 * 1024;

// A malformed document, named by where it is wrong.
struct Malformed {
  std::string what;
};

std::optional<std::string> scalar(const YAML::Node& map, const char* key, std::string_view where) {
  const YAML::Node value = map[key];
  if (!value || value.IsNull()) return std::nullopt;
  if (!value.IsScalar()) throw Malformed{fmt::format("{}.{} is not a string", where, key)};
  return value.Scalar();
}

std::optional<crypto::bindings::SecretBytes> secret(const YAML::Node& map, const char* key, std::string_view where) {
  auto text = scalar(map, key, where);
  if (!text) return std::nullopt;
  return take_secret(std::move(*text));
}

// Each item of the list `key` as (name, its `body` map).
template <class Record, class Read>
std::map<std::string, Record> named_list(const YAML::Node& root, const char* key, const char* body, Read read) {
  std::map<std::string, Record> records;
  const YAML::Node list = root[key];
  if (!list || list.IsNull()) return records;
  if (!list.IsSequence()) throw Malformed{fmt::format("{} is not a list", key)};
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string where = fmt::format("{}[{}]", key, i);
    const YAML::Node item = list[i];
    if (!item.IsMap()) throw Malformed{where + " is not a map"};
    auto name = scalar(item, "name", where);
    if (!name) throw Malformed{where + " has no name"};
    const YAML::Node fields = item[body];
    if (fields && !fields.IsNull() && !fields.IsMap()) throw Malformed{fmt::format("{}.{} is not a map", where, body)};
    records.insert_or_assign(std::move(*name), read(fields ? fields : YAML::Node(YAML::NodeType::Map),
                                                    fmt::format("{}.{}", where, body)));
  }
  return records;
}

Kubeconfig::Cluster read_cluster(const YAML::Node& node, const std::string& where) {
  return {scalar(node, "server", where), scalar(node, "certificate-authority", where),
          scalar(node, "certificate-authority-data", where), scalar(node, "proxy-url", where)};
}

Kubeconfig::Context read_context(const YAML::Node& node, const std::string& where) {
  return {scalar(node, "cluster", where), scalar(node, "user", where)};
}

Kubeconfig::User read_user(const YAML::Node& node, const std::string& where) {
  Kubeconfig::User user;
  user.token = secret(node, "token", where);
  user.token_file = scalar(node, "tokenFile", where);
  user.client_certificate = scalar(node, "client-certificate", where);
  user.client_certificate_data = scalar(node, "client-certificate-data", where);
  user.client_key = scalar(node, "client-key", where);
  user.client_key_data = secret(node, "client-key-data", where);
  return user;
}

}  // namespace

platform::Result<Kubeconfig> parse_kubeconfig(std::string_view text) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsMap()) return std::unexpected(Error("the document is not a map"));
    Kubeconfig config;
    config.current_context = scalar(root, "current-context", "kubeconfig");
    config.clusters = named_list<Kubeconfig::Cluster>(root, "clusters", "cluster", read_cluster);
    config.contexts = named_list<Kubeconfig::Context>(root, "contexts", "context", read_context);
    config.users = named_list<Kubeconfig::User>(root, "users", "user", read_user);
    return config;
  } catch (const Malformed& malformed) {
    return std::unexpected(Error(malformed.what));
  } catch (const YAML::Exception& failed) {
    // The position only: yaml-cpp's message may quote the document.
    return std::unexpected(
        Error(fmt::format("invalid YAML at line {}, column {}", failed.mark.line + 1, failed.mark.column + 1)));
  }
}

platform::Result<Kubeconfig> read_kubeconfig(const std::filesystem::path& path) {
  auto text = platform::fs::read_file(path, kKubeconfigMaxBytes);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = parse_kubeconfig(*text);
  ::explicit_bzero(text->data(), text->size());
  return parsed;
}

}  // namespace kelvo::cri_proxy::process
