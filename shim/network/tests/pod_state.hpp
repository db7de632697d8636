#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/testing/netns.hpp"

// What tests read back from a pod's namespace with `ip`, `tc` and `bpftool`.
namespace kelvo::shim::network::testing {

// The interfaces of the pod that carry an ingress qdisc, in tc's order.
std::vector<std::string> ingress_qdiscs(const platform::testing::PodNetns& pod);

// The program id of the bpf classifier on `dev`'s ingress hook.
std::uint32_t program_on(const platform::testing::PodNetns& pod, const std::string& dev);

}  // namespace kelvo::shim::network::testing
