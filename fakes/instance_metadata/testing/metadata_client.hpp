#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "sdk/qiz-config/provider_config/provider_config.hpp"
#include "sdk/qiz-runtime/fs_util/map_fs.hpp"
#include "shim/sandbox/instance_metadata.hpp"

// The shim's metadata clients aimed at a stand-in through their environment,
// so that no test reaches the link-local metadata address of the machine.
// Header-only: its users link the shim already.
namespace kelvo::fakes::instance_metadata::testing {

// "http://127.0.0.1:<port>" (an IPv6 address in brackets).
inline std::string endpoint_url(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return address.is_v6() ? fmt::format("http://[{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("http://{}:{}", address.to_string(), endpoint.port());
}

// The shim's production factory with an environment that has only
// QIZ_VX9_METADATA_SERVICE_ENDPOINT, naming `endpoint`, and no profile files.
inline shim::sandbox::InstanceMetadataFactory metadata_client_of(const boost::asio::ip::tcp::endpoint& endpoint) {
  const qiz::config::provider_config::ProviderConfig config(
      qiz::forgix::types::Env::from_map({{"QIZ_VX9_METADATA_SERVICE_ENDPOINT", endpoint_url(endpoint)}}),
      std::make_shared<const qiz::runtime::fs_util::MapFs>(std::map<std::string, std::string>{}));
  return shim::sandbox::opms_instance_metadata(config);
}

}  // namespace kelvo::fakes::instance_metadata::testing
