#include "shim/host/sd_bus_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace kelvo::shim::host {

namespace {

constexpr const char* kLibrary = "libsystemd.so.0";

// dlerror's text for the last failure, which names the library or symbol.
platform::Error load_error(std::string_view what) {
  const char* reason = ::dlerror();
  return platform::Error(fmt::format("load {}: {}", what, reason != nullptr ? reason : "unknown error"));
}

template <class Fn>
bool resolve(void* handle, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(::dlsym(handle, name));
  return fn != nullptr;
}

platform::Result<SdBusLibrary> load() {
  // Loaded for good: connections may be open on any thread until the process ends.
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(load_error(kLibrary));
  SdBusLibrary library{};
  const bool complete = resolve(handle, "sd_bus_open_system", library.open_system) &&
                        resolve(handle, "sd_bus_flush_close_unref", library.flush_close_unref) &&
                        resolve(handle, "sd_bus_call", library.call) &&
                        resolve(handle, "sd_bus_call_method", library.call_method) &&
                        resolve(handle, "sd_bus_error_free", library.error_free) &&
                        resolve(handle, "sd_bus_error_is_set", library.error_is_set) &&
                        resolve(handle, "sd_bus_message_new_method_call", library.message_new_method_call) &&
                        resolve(handle, "sd_bus_message_unref", library.message_unref) &&
                        resolve(handle, "sd_bus_message_append", library.message_append) &&
                        resolve(handle, "sd_bus_message_append_array", library.message_append_array) &&
                        resolve(handle, "sd_bus_message_open_container", library.message_open_container) &&
                        resolve(handle, "sd_bus_message_close_container", library.message_close_container);
  if (!complete) return std::unexpected(load_error(kLibrary));
  return library;
}

}  // namespace

platform::Result<const SdBusLibrary*> sd_bus_library() {
  static const platform::Result<SdBusLibrary> library = load();
  if (!library) return std::unexpected(library.error());
  return &*library;
}

}  // namespace kelvo::shim::host
