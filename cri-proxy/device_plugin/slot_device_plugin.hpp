#pragma once

#include <vector>

#include "deviceplugin/v1beta1/api.grpc.pb.h"

namespace kelvo::cri_proxy::device_plugin {

// kubelet's DevicePlugin service over a fixed list of slot devices: every
// allocation is granted with nothing handed to the container, since the
// devices only count. No handler fails.
class SlotDevicePlugin final : public v1beta1::DevicePlugin::CallbackService {
 public:
  explicit SlotDevicePlugin(std::vector<v1beta1::Device> devices) : devices_(std::move(devices)) {}

  // v1beta1::DevicePlugin
  ::grpc::ServerUnaryReactor* GetDevicePluginOptions(::grpc::CallbackServerContext* context,
                                                     const v1beta1::Empty* request,
                                                     v1beta1::DevicePluginOptions* response) override;
  // Sends the whole list once and keeps the stream open until kubelet ends it
  // or the server stops.
  ::grpc::ServerWriteReactor<v1beta1::ListAndWatchResponse>* ListAndWatch(::grpc::CallbackServerContext* context,
                                                                         const v1beta1::Empty* request) override;
  ::grpc::ServerUnaryReactor* GetPreferredAllocation(::grpc::CallbackServerContext* context,
                                                     const v1beta1::PreferredAllocationRequest* request,
                                                     v1beta1::PreferredAllocationResponse* response) override;
  ::grpc::ServerUnaryReactor* Allocate(::grpc::CallbackServerContext* context, const v1beta1::AllocateRequest* request,
                                       v1beta1::AllocateResponse* response) override;
  ::grpc::ServerUnaryReactor* PreStartContainer(::grpc::CallbackServerContext* context,
                                                const v1beta1::PreStartContainerRequest* request,
                                                v1beta1::PreStartContainerResponse* response) override;

 private:
  const std::vector<v1beta1::Device> devices_;
};

}  // namespace kelvo::cri_proxy::device_plugin
