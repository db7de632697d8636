#pragma once

#include <systemd/sd-bus.h>

#include "platform/error/error.hpp"

// libsystemd's sd-bus, loaded on first use. Only a shim that puts a VM
// monitor into a scope talks to systemd: every other shim process (`start`,
// `delete`, a pod's server until StartSandbox) is spared loading it and the
// six libraries it pulls in, twice per pod start.
namespace kelvo::shim::host {

// The sd-bus calls the systemd Manager client makes, with their own signatures.
struct SdBusLibrary {
  decltype(&::sd_bus_open_system) open_system;
  decltype(&::sd_bus_flush_close_unref) flush_close_unref;
  decltype(&::sd_bus_call) call;
  decltype(&::sd_bus_call_method) call_method;
  decltype(&::sd_bus_error_free) error_free;
  decltype(&::sd_bus_error_is_set) error_is_set;
  decltype(&::sd_bus_message_new_method_call) message_new_method_call;
  decltype(&::sd_bus_message_unref) message_unref;
  decltype(&::sd_bus_message_append) message_append;
  decltype(&::sd_bus_message_append_array) message_append_array;
  decltype(&::sd_bus_message_open_container) message_open_container;
  decltype(&::sd_bus_message_close_container) message_close_container;
};

// The library, loaded once per process and never unloaded; the loader's
// error when it or one of its functions cannot be found.
platform::Result<const SdBusLibrary*> sd_bus_library();

}  // namespace kelvo::shim::host
