// Builds the stand-ins' gRPC servers on Unix sockets.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "platform/error/error.hpp"

namespace kelvo::fakes::cri_server {

// A gRPC server on the Unix socket `path` with what `add` registers on the
// builder, serving until it is shut down or destroyed.
platform::Result<std::unique_ptr<grpc::Server>> serve_unix(const std::filesystem::path& path,
                                                           const std::function<void(grpc::ServerBuilder&)>& add);

}  // namespace kelvo::fakes::cri_server
