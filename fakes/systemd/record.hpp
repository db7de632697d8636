#pragma once

#include <string>

#include <systemd/sd-bus.h>

#include "platform/error/error.hpp"

namespace kelvo::fakes::systemd {

// One JSON line for a Manager call, keys in this order:
//   {"member":"StartTransientUnit","name":"x.scope","mode":"replace",
//    "properties":[{"name":"PIDs","type":"au","value":[42]},...],"aux":[]}
//   {"member":"StopUnit","name":"x.scope","mode":"replace"}
// Each property keeps the D-Bus signature of its variant; auxiliary units
// are written as nested arrays, variants as {"type":...,"value":...}.
// Reads the whole message body.
platform::Result<std::string> record_line(sd_bus_message* call);

}  // namespace kelvo::fakes::systemd
