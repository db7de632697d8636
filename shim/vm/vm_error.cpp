#include "shim/vm/vm_error.hpp"

#include <fmt/format.h>

#include "shared-types/quoted.hpp"
#include "shim/vm/os_error.hpp"

namespace kelvo::shim::vm {

namespace {

std::string_view kind_name(VmError::Kind kind) {
  switch (kind) {
    case VmError::Kind::Spawn:
      return "Spawn";
    case VmError::Kind::Api:
      return "Api";
    case VmError::Kind::ResourceExhausted:
      return "ResourceExhausted";
    case VmError::Kind::Io:
      return "Io";
    case VmError::Kind::Http:
      return "Http";
    case VmError::Kind::Cleanup:
      return "Cleanup";
    case VmError::Kind::NoGuestMemory:
      return "NoGuestMemory";
  }
  return {};
}

}  // namespace

VmError VmError::spawn(std::error_code error) { return VmError(Kind::Spawn, error); }

VmError VmError::api(std::string text) { return VmError(Kind::Api, std::move(text)); }

VmError VmError::resource_exhausted(std::string text) { return VmError(Kind::ResourceExhausted, std::move(text)); }

VmError VmError::io(std::error_code error) { return VmError(Kind::Io, error); }

VmError VmError::io_errno(int error) { return io(std::error_code(error, std::system_category())); }

VmError VmError::http(std::string text) { return VmError(Kind::Http, std::move(text)); }

VmError VmError::cleanup(CleanupError error) { return VmError(Kind::Cleanup, std::move(error)); }

VmError VmError::no_guest_memory(std::uint64_t unique_image_count) {
  return VmError(Kind::NoGuestMemory, NoGuestMemory{unique_image_count});
}

std::string VmError::to_string() const {
  switch (kind_) {
    case Kind::Spawn:
      return "failed to spawn VM process: " + os_error_text(std::get<std::error_code>(payload_));
    case Kind::Api:
      return "API request failed: " + std::get<std::string>(payload_);
    case Kind::ResourceExhausted:
      return std::get<std::string>(payload_);
    case Kind::Io:
      return "IO error: " + os_error_text(std::get<std::error_code>(payload_));
    case Kind::Http:
      return "HTTP error: " + std::get<std::string>(payload_);
    case Kind::Cleanup:
      return "cleanup failed: " + std::get<CleanupError>(payload_).to_string();
    case Kind::NoGuestMemory:
      return fmt::format(
          "guest memory is 0 MiB ({} unique images): the pod's memory request plus RuntimeClass overhead does not "
          "cover the CMA carve-out (info page, fixed device DMBs, and one DMB per unique image)",
          std::get<NoGuestMemory>(payload_).unique_image_count);
  }
  return {};
}

std::string VmError::debug_string() const {
  const std::string_view name = kind_name(kind_);
  switch (kind_) {
    case Kind::Spawn:
    case Kind::Io:
      return fmt::format("{}({})", name, os_error_debug(std::get<std::error_code>(payload_)));
    case Kind::Api:
    case Kind::ResourceExhausted:
    case Kind::Http:
      return fmt::format("{}({})", name, shared_types::quoted(std::get<std::string>(payload_)));
    case Kind::Cleanup:
      return fmt::format("{}({})", name, std::get<CleanupError>(payload_).debug_string());
    case Kind::NoGuestMemory:
      return fmt::format("{} {{ unique_image_count: {} }}", name, std::get<NoGuestMemory>(payload_).unique_image_count);
  }
  return {};
}

std::optional<VmError::Cause> VmError::cause() const {
  switch (kind_) {
    case Kind::Spawn:
    case Kind::Io:
      return Cause(std::get<std::error_code>(payload_));
    case Kind::Cleanup:
      return Cause(&std::get<CleanupError>(payload_));
    case Kind::Api:
    case Kind::ResourceExhausted:
    case Kind::Http:
    case Kind::NoGuestMemory:
      return std::nullopt;
  }
  return std::nullopt;
}

platform::Error VmError::to_error() const {
  switch (kind_) {
    case Kind::Spawn:
    case Kind::Io:
      return platform::Error(to_string(), platform::Error(os_error_text(std::get<std::error_code>(payload_))));
    case Kind::Cleanup:
      return platform::Error(to_string(), std::get<CleanupError>(payload_).to_error());
    case Kind::Api:
    case Kind::ResourceExhausted:
    case Kind::Http:
    case Kind::NoGuestMemory:
      return platform::Error(to_string());
  }
  return platform::Error(to_string());
}

}  // namespace kelvo::shim::vm
