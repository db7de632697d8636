#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

// Checks of the pod annotations that configure a sandbox's network.
namespace kelvo::annotations {

// The sandbox annotation `name` that holds a flag: absent is false; only the
// exact texts "true" and "false" are accepted.
platform::Result<bool> parse_bool_annotation(std::string_view name, std::optional<std::string_view> value);

// The `network-isolated` annotation: absent is false; only the exact texts
// "true" and "false" are accepted.
platform::Result<bool> parse_network_isolated(std::optional<std::string_view> value);

// Why an `interface-name` annotation was refused.
struct InterfaceNameError {
  std::string name;
  std::string_view reason;

  // "invalid interface name "<name>": <reason>".
  std::string to_string() const;
};

// Whether `name` can name a Linux network interface.
std::optional<InterfaceNameError> validate_interface_name(std::string_view name);

}  // namespace kelvo::annotations
