#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/server.h>
#include <nlohmann/json.hpp>

#include "deviceplugin/v1beta1/api.grpc.pb.h"
#include "fakes/kubelet/script.hpp"
#include "fakes/recording/recorder.hpp"
#include "platform/error/error.hpp"

namespace kelvo::fakes::kubelet {

// kubelet's side of the device-plugin API in a directory of its own: the
// Registration service on DIR/kubelet.sock, and for every plugin that
// registers a connection to DIR/<endpoint> that asks for its options and
// watches its device list. Every call is recorded as one JSON line:
//   {"call":"listen"}                                                (kubelet.sock accepts connections from now on)
//   {"call":"Register","request":{...},"code":0,"message":""}      (the answer; "held" when none is given)
//   {"call":"GetDevicePluginOptions","endpoint":"p.sock","reply":{...}}
//   {"call":"ListAndWatch","endpoint":"p.sock","reply":{"devices":[...]}}   (one per response)
//   {"call":"ListAndWatch","endpoint":"p.sock","code":14,"message":"..."}   (the stream's end)
//   {"call":"Allocate","endpoint":"p.sock","request":{...},"reply":{...}}   (commands; failures carry code and message)
class FakeKubelet {
 public:
  FakeKubelet(std::filesystem::path dir, Script script, std::shared_ptr<Recorder> recorder);
  ~FakeKubelet();
  FakeKubelet(const FakeKubelet&) = delete;
  FakeKubelet& operator=(const FakeKubelet&) = delete;

  // Serves Registration on DIR/kubelet.sock.
  platform::Result<void> listen();
  // As kubelet does when it restarts: drops its plugin connections, removes
  // the plugins' sockets and its own, then serves again.
  platform::Result<void> restart();

  // Calls on the plugin that registered last. Each inner list is one
  // container's device ids.
  void allocate(const std::vector<std::vector<std::string>>& containers);
  void get_preferred_allocation(const std::vector<std::string>& available);
  void pre_start_container(const std::vector<std::string>& ids);

 private:
  class Registration;
  class Session;

  ::grpc::ServerUnaryReactor* on_register(::grpc::CallbackServerContext* context,
                                          const v1beta1::RegisterRequest& request);
  void record(const nlohmann::ordered_json& line);
  void stop();
  std::string last_endpoint();

  const std::filesystem::path dir_;
  const Script script_;
  const std::shared_ptr<Recorder> recorder_;
  std::unique_ptr<Registration> registration_;
  std::unique_ptr<::grpc::Server> server_;

  std::mutex mutex_;
  int registers_ = 0;
  std::set<std::string> endpoints_;
  std::string last_endpoint_;
  std::vector<std::unique_ptr<Session>> sessions_;
};

}  // namespace kelvo::fakes::kubelet
