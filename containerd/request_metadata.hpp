#pragma once

#include <optional>
#include <string_view>

#include <grpcpp/client_context.h>

#include "containerd/error.hpp"

namespace kelvo::containerd {

inline constexpr std::string_view kNamespaceHeader = "containerd-namespace";
inline constexpr std::string_view kLeaseHeader = "containerd-lease";
// The namespace in which containerd's CRI plugin keeps Kubernetes images and containers.
inline constexpr std::string_view kK8sNamespace = "k8s.io";

// A header value that gRPC sends: printable ASCII (0x20 to 0x7E) only. HTTP/2
// also allows tabs and bytes from 0x80 up, but gRPC's C++ library aborts the
// process on them when a call starts, so they are refused here first.
platform::Result<void> check_header_value(std::string_view value);

// The metadata of one containerd request: the namespace first, then the
// lease when the request creates something under one. A value that is not
// a header value fails ("bad lease header", "bad namespace header") and
// nothing is attached.
Result<void> attach_request_metadata(::grpc::ClientContext& context, std::string_view ns,
                                     std::optional<std::string_view> lease);

}  // namespace kelvo::containerd
