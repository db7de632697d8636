#include "shim/host/systemd_manager.hpp"

#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "shim/host/scope_properties.hpp"
#include "shim/host/sd_bus_library.hpp"

namespace kelvo::shim::host {

namespace {

constexpr const char* kService = "org.freedesktop.systemd1";
constexpr const char* kObject = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kMode = "replace";

struct BusCloser {
  const SdBusLibrary* sd;
  void operator()(sd_bus* bus) const { sd->flush_close_unref(bus); }
};
struct MessageUnref {
  const SdBusLibrary* sd;
  void operator()(sd_bus_message* message) const { sd->message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Owns an sd_bus_error and frees it.
class BusError {
 public:
  explicit BusError(const SdBusLibrary& sd) : sd_(sd) {}
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_.error_free(&error_); }

  sd_bus_error* get() { return &error_; }

  // The peer's "name: message", or the operating-system error `result` stands for.
  platform::Error to_error(int result) const {
    if (sd_.error_is_set(&error_)) {
      return platform::Error(fmt::format("{}: {}", error_.name, error_.message != nullptr ? error_.message : ""));
    }
    return platform::Error::os(-result);
  }

 private:
  const SdBusLibrary& sd_;
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

platform::Result<Bus> open_system_bus(const SdBusLibrary& sd) {
  sd_bus* bus = nullptr;
  if (const int r = sd.open_system(&bus); r < 0) {
    return std::unexpected(platform::Error::os(-r).with_context("connect to the system bus"));
  }
  return Bus(bus, BusCloser{&sd});
}

int append_property(const SdBusLibrary& sd, sd_bus_message* message, const ScopeProperty& property) {
  const char* name = property.name.c_str();
  return std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, bool>) {
          return sd.message_append(message, "(sv)", name, "b", static_cast<int>(value));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return sd.message_append(message, "(sv)", name, "s", value.c_str());
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return sd.message_append(message, "(sv)", name, "t", value);
        } else {
          int r = sd.message_open_container(message, 'r', "sv");
          if (r >= 0) r = sd.message_append(message, "s", name);
          if (r >= 0) r = sd.message_open_container(message, 'v', "au");
          if (r >= 0) r = sd.message_append_array(message, 'u', value.data(), value.size() * sizeof(std::uint32_t));
          if (r >= 0) r = sd.message_close_container(message);
          if (r >= 0) r = sd.message_close_container(message);
          return r;
        }
      },
      property.value);
}

platform::Result<Message> start_transient_unit_call(const SdBusLibrary& sd, sd_bus* bus, std::string_view unit,
                                                    std::span<const ScopeProperty> properties) {
  sd_bus_message* raw = nullptr;
  int r = sd.message_new_method_call(bus, &raw, kService, kObject, kManager, "StartTransientUnit");
  Message call(raw, MessageUnref{&sd});
  const std::string name(unit);
  if (r >= 0) r = sd.message_append(call.get(), "ss", name.c_str(), kMode);
  if (r >= 0) r = sd.message_open_container(call.get(), 'a', "(sv)");
  for (const auto& property : properties) {
    if (r >= 0) r = append_property(sd, call.get(), property);
  }
  if (r >= 0) r = sd.message_close_container(call.get());
  if (r >= 0) r = sd.message_append(call.get(), "a(sa(sv))", 0);
  if (r < 0) return std::unexpected(platform::Error::os(-r).with_context("build StartTransientUnit"));
  return call;
}

}  // namespace

platform::Result<void> start_transient_unit(const shared_types::HostPaths& paths, std::string_view slice,
                                            std::string_view unit, std::uint32_t pid) {
  const auto properties = scope_properties(slice, unit, pid, is_cgroup2(paths("/sys/fs/cgroup")));
  auto sd = sd_bus_library();
  if (!sd) return std::unexpected(std::move(sd.error()));
  auto bus = open_system_bus(**sd);
  if (!bus) return std::unexpected(std::move(bus.error()));
  auto call = start_transient_unit_call(**sd, bus->get(), unit, properties);
  if (!call) return std::unexpected(std::move(call.error()));
  BusError error(**sd);
  sd_bus_message* reply = nullptr;
  const int r = (*sd)->call(bus->get(), call->get(), 0, error.get(), &reply);
  Message owned_reply(reply, MessageUnref{*sd});
  if (r < 0) return std::unexpected(error.to_error(r).with_context("StartTransientUnit"));
  return {};
}

platform::Result<void> stop_unit(std::string_view unit) {
  auto sd = sd_bus_library();
  if (!sd) return std::unexpected(std::move(sd.error()));
  auto bus = open_system_bus(**sd);
  if (!bus) return std::unexpected(std::move(bus.error()));
  BusError error(**sd);
  sd_bus_message* reply = nullptr;
  const std::string name(unit);
  const int r = (*sd)->call_method(bus->get(), kService, kObject, kManager, "StopUnit", error.get(), &reply, "ss",
                                   name.c_str(), kMode);
  Message owned_reply(reply, MessageUnref{*sd});
  if (r < 0) return std::unexpected(error.to_error(r).with_context("StopUnit"));
  return {};
}

}  // namespace kelvo::shim::host
