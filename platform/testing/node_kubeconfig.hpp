#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kelvo::platform::testing {

// A kubelet kubeconfig as a node holds it: the cluster at
// https://api.example:6443 (nothing there answers), the user "kubelet" with
// the bearer token `token`.
inline std::string node_kubeconfig(std::string_view token) {
  return fmt::format(R"(current-context: node
clusters:
- name: main
  cluster: {{server: "https://api.example:6443"}}
contexts:
- name: node
  context: {{cluster: main, user: kubelet}}
users:
- name: kubelet
  user: {{token: {}}}
)",
                     token);
}

}  // namespace kelvo::platform::testing
