/*
 * Runs tc inside a pod's namespace and picks fields out of its JSON; output that does not parse or
 * lacks an expected key throws.
 */
#include "shim/network/tests/pod_state.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace kelvo::shim::network::testing {

std::vector<std::string> ingress_qdiscs(const platform::testing::PodNetns& pod) {
  std::vector<std::string> devices;
  for (const auto& qdisc : nlohmann::json::parse(pod.run({"tc", "-j", "qdisc", "show"}))) {
    if (qdisc.at("kind") == "ingress") devices.push_back(qdisc.at("dev"));
  }
  return devices;
}

std::uint32_t program_on(const platform::testing::PodNetns& pod, const std::string& dev) {
  for (const auto& filter : nlohmann::json::parse(pod.run({"tc", "-j", "filter", "show", "dev", dev, "ingress"}))) {
    // tc can list a bpf entry without options beside the one that names the program, so both
    // conditions are needed.
    if (filter.at("kind") == "bpf" && filter.contains("options")) return filter.at("options").at("prog").at("id");
  }
  throw std::runtime_error("no bpf classifier on " + dev);
}

}  // namespace kelvo::shim::network::testing
