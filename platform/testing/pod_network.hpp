#pragma once

#include <string>
#include <vector>

#include "platform/testing/netns.hpp"

// Builds a pod's network inside a PodNetns the way a CNI plugin would, with
// `ip`: veth interfaces whose peers sit in the test's own namespace,
// addresses, routes, permanent neighbours. Host-side peers go with this value.
namespace kelvo::platform::testing {

class PodNetworkBuilder {
 public:
  explicit PodNetworkBuilder(const PodNetns& pod) : pod_(pod) {}
  ~PodNetworkBuilder();
  PodNetworkBuilder(const PodNetworkBuilder&) = delete;
  PodNetworkBuilder& operator=(const PodNetworkBuilder&) = delete;

  // `name` in the pod, a veth whose peer `host_name` is in the test's namespace; both up.
  PodNetworkBuilder& veth(const std::string& name, const std::string& host_name, const std::string& mac);
  // `name` in the pod, a macvlan on a parent link of its own; up.
  PodNetworkBuilder& macvlan(const std::string& name);
  // An address ("10.0.0.5/24", "fd00::5/64"; IPv6 without duplicate detection).
  PodNetworkBuilder& address(const std::string& name, const std::string& cidr);
  // `ip route add <words>` and `ip -6 route add <words>` in the pod.
  PodNetworkBuilder& route(const std::vector<std::string>& words);
  PodNetworkBuilder& route6(const std::vector<std::string>& words);
  PodNetworkBuilder& permanent_neighbour(const std::string& name, const std::string& address, const std::string& mac);
  // A route in the test's namespace to a pod address through the host-side peer.
  PodNetworkBuilder& host_route(const std::string& address, const std::string& host_name);

  // The interface index of `host_name` in the test's namespace.
  static int host_index(const std::string& host_name);

 private:
  const PodNetns& pod_;
  std::vector<std::string> host_veths_;
};

}  // namespace kelvo::platform::testing
