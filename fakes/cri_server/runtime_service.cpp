/*
 * Answers ListPodSandbox from a fixed script and keeps each request in memory and, when a
 * descriptor was given, as a JSON line in a file. The handler records before it answers, so a
 * request met with the scripted failure is recorded as well. serve() puts a service on a Unix
 * socket.
 */
#include "fakes/cri_server/runtime_service.hpp"

#include <google/protobuf/util/json_util.h>

#include "fakes/cri_server/unix_server.hpp"
#include "platform/fs/files.hpp"

namespace kelvo::fakes::cri_server {

std::string record_line(const cri::ListPodSandboxRequest& request) {
  google::protobuf::util::JsonPrintOptions options;
  options.always_print_primitive_fields = true;
  std::string line;
  // Only an unknown type can fail here, and the request's type is compiled in.
  (void)google::protobuf::util::MessageToJsonString(request, &line, options);
  line += '\n';
  return line;
}

std::vector<cri::ListPodSandboxRequest> RuntimeService::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

grpc::Status RuntimeService::ListPodSandbox(grpc::ServerContext* /*context*/, const cri::ListPodSandboxRequest* request,
                                            cri::ListPodSandboxResponse* response) {
  {
    // One lock covers the list and the file, so concurrent handlers cannot mix their lines and
    // both hold the requests in the same order.
    const std::lock_guard lock(mutex_);
    requests_.push_back(*request);
    if (record_) {
      if (auto written = platform::fs::write_all(record_.get(), record_line(*request)); !written) {
        return grpc::Status(grpc::StatusCode::INTERNAL, "record request: " + written.error().to_string());
      }
    }
  }
  // Needs no lock, as script_ is const.
  if (!script_.failure.ok()) return script_.failure;
  *response = script_.response;
  return grpc::Status::OK;
}

platform::Result<std::unique_ptr<grpc::Server>> serve(const std::filesystem::path& path, grpc::Service& service) {
  return serve_unix(path, [&service](grpc::ServerBuilder& builder) { builder.RegisterService(&service); });
}

}  // namespace kelvo::fakes::cri_server
