#include "containerd/request_metadata.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace kelvo::containerd {

platform::Result<void> check_header_value(std::string_view value) {
  const auto bad = std::ranges::find_if(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte > 0x7e;
  });
  if (bad != value.end()) {
    return std::unexpected(platform::Error(fmt::format("byte 0x{:02x} at offset {} is not printable ASCII",
                                                       static_cast<unsigned char>(*bad), bad - value.begin())));
  }
  return {};
}

Result<void> attach_request_metadata(::grpc::ClientContext& context, std::string_view ns,
                                     std::optional<std::string_view> lease) {
  if (auto checked = check_header_value(ns); !checked) {
    return std::unexpected(Error(std::move(checked.error()).with_context("bad namespace header")));
  }
  if (lease) {
    if (auto checked = check_header_value(*lease); !checked) {
      return std::unexpected(Error(std::move(checked.error()).with_context("bad lease header")));
    }
  }
  context.AddMetadata(std::string(kNamespaceHeader), std::string(ns));
  if (lease) context.AddMetadata(std::string(kLeaseHeader), std::string(*lease));
  return {};
}

}  // namespace kelvo::containerd
