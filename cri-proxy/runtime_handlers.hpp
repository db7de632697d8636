#pragma once

#include <string_view>

namespace kelvo::cri_proxy {

// Whether pods of the CRI runtime handler `handler` run in this runtime's sandboxes.
constexpr bool is_sandbox_handler(std::string_view handler) {
  return handler == "confidential-sandbox" || handler == "isolated-sandbox";
}

}  // namespace kelvo::cri_proxy
