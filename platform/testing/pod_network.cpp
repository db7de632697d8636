/*
 * Sets up a pod's interfaces, addresses and routes by running `ip`, one command per step and in
 * the order of the calls. Commands given to pod_ act inside the pod, while run_command acts in the
 * test's own namespace. An interface has to be made before addresses, routes or neighbours can
 * name it. Host-side veth names are remembered for the destructor, which deletes them.
 */
#include "platform/testing/pod_network.hpp"

#include <unistd.h>

#include <stdexcept>

#include <net/if.h>

namespace kelvo::platform::testing {

// Deleting one end of a veth pair removes the other as well. Failures are caught because an
// exception leaving a destructor would end the program.
PodNetworkBuilder::~PodNetworkBuilder() {
  for (const auto& name : host_veths_) {
    try {
      run_command({"ip", "link", "del", name});
    } catch (const std::runtime_error&) {
      // Gone with its pod peer already.
    }
  }
}

PodNetworkBuilder& PodNetworkBuilder::veth(const std::string& name, const std::string& host_name,
                                           const std::string& mac) {
  // The pair is made from inside the pod, and "netns" with this process's pid puts the peer into
  // the test's namespace.
  pod_.run({"ip", "link", "add", name, "address", mac, "type", "veth", "peer", "name", host_name, "netns",
            std::to_string(::getpid())});
  // Remembered once the pair exists, so that a failed creation never makes the destructor delete a
  // link of that name made by someone else.
  host_veths_.push_back(host_name);
  run_command({"ip", "link", "set", host_name, "up"});
  // Fixed addresses only: a link-local address appearing midway would change the pod's routes.
  pod_.run({"ip", "link", "set", name, "addrgenmode", "none"});
  // Has to follow the addrgenmode step, as the kernel makes the link-local address when the link
  // comes up.
  pod_.run({"ip", "link", "set", name, "up"});
  return *this;
}

PodNetworkBuilder& PodNetworkBuilder::macvlan(const std::string& name) {
  // A veth pair inside the pod as the parent: this kernel has no dummy links.
  const auto parent = name + "-parent";
  pod_.run({"ip", "link", "add", parent, "type", "veth", "peer", "name", name + "-peer"});
  pod_.run({"ip", "link", "add", name, "link", parent, "type", "macvlan"});
  pod_.run({"ip", "link", "set", parent, "up"});
  pod_.run({"ip", "link", "set", name, "up"});
  return *this;
}

PodNetworkBuilder& PodNetworkBuilder::address(const std::string& name, const std::string& cidr) {
  std::vector<std::string> argv{"ip", "address", "add", cidr, "dev", name};
  if (cidr.find(':') != std::string::npos) argv.push_back("nodad");
  pod_.run(argv);
  return *this;
}

PodNetworkBuilder& PodNetworkBuilder::route(const std::vector<std::string>& words) {
  std::vector<std::string> argv{"ip", "route", "add"};
  argv.insert(argv.end(), words.begin(), words.end());
  pod_.run(argv);
  return *this;
}

PodNetworkBuilder& PodNetworkBuilder::route6(const std::vector<std::string>& words) {
  std::vector<std::string> argv{"ip", "-6", "route", "add"};
  argv.insert(argv.end(), words.begin(), words.end());
  pod_.run(argv);
  return *this;
}

PodNetworkBuilder& PodNetworkBuilder::permanent_neighbour(const std::string& name, const std::string& address,
                                                          const std::string& mac) {
  // A permanent entry neither expires nor needs an ARP or neighbour discovery reply, so no one has
  // to answer for the address.
  pod_.run({"ip", "neigh", "add", address, "lladdr", mac, "dev", name, "nud", "permanent"});
  return *this;
}

PodNetworkBuilder& PodNetworkBuilder::host_route(const std::string& address, const std::string& host_name) {
  run_command({"ip", "route", "add", address, "dev", host_name});
  return *this;
}

int PodNetworkBuilder::host_index(const std::string& host_name) {
  const auto index = ::if_nametoindex(host_name.c_str());
  if (index == 0) throw std::runtime_error("no host interface " + host_name);
  return static_cast<int>(index);
}

}  // namespace kelvo::platform::testing
