/*
 * Starts a gRPC server on a Unix socket after letting the caller register its services on the
 * builder; a failed start, which gRPC reports as a null server, becomes an error naming the path.
 */
#include "fakes/cri_server/unix_server.hpp"

#include <grpcpp/security/server_credentials.h>

namespace kelvo::fakes::cri_server {

platform::Result<std::unique_ptr<grpc::Server>> serve_unix(const std::filesystem::path& path,
                                                           const std::function<void(grpc::ServerBuilder&)>& add) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path.string(), grpc::InsecureServerCredentials());
  add(builder);
  auto server = builder.BuildAndStart();
  if (!server) return std::unexpected(platform::Error("cannot serve gRPC on " + path.string()));
  return server;
}

}  // namespace kelvo::fakes::cri_server
