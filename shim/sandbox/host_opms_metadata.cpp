/*
 * Reads a fixed list of metadata paths one by one through a single client and collects the values
 * that arrive.
 */
#include "shim/sandbox/host_opms_metadata.hpp"

#include "platform/log/logger.hpp"
#include "shim/sandbox/log_target.hpp"

namespace kelvo::shim::sandbox {

platform::Awaitable<std::map<std::string, std::string>> host_opms_metadata(const InstanceMetadataFactory& metadata) {
  const auto client = metadata();
  std::map<std::string, std::string> values;
  for (const std::string_view path : kHostOpmsPaths) {
    auto value = co_await client->get(std::string(path));
    if (value) values.emplace(path, std::move(*value));
  }
  // Logged after the last read, in the map's sorted key order and not in the order of reading.
  for (const auto& [path, value] : values) platform::log::info(kShimLogTarget, "Host OPMS {}={}", path, value);
  co_return values;
}

}  // namespace kelvo::shim::sandbox
