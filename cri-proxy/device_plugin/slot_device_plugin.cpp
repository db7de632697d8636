#include "cri-proxy/device_plugin/slot_device_plugin.hpp"

#include "cri-proxy/device_plugin/devices.hpp"

namespace kelvo::cri_proxy::device_plugin {

namespace {

::grpc::ServerUnaryReactor* answered(::grpc::CallbackServerContext* context) {
  auto* reactor = context->DefaultReactor();
  reactor->Finish(::grpc::Status::OK);
  return reactor;
}

// One ListAndWatch stream: the list is written once; the call then stays open
// and finishes only when it is cancelled (kubelet went away, or the server's
// stop ran out of grace).
class ListOnce final : public ::grpc::ServerWriteReactor<v1beta1::ListAndWatchResponse> {
 public:
  explicit ListOnce(const std::vector<v1beta1::Device>& devices) {
    response_.mutable_devices()->Assign(devices.begin(), devices.end());
    StartWrite(&response_);
  }

  void OnWriteDone(bool) override {}
  void OnCancel() override { Finish(::grpc::Status::CANCELLED); }
  void OnDone() override { delete this; }

 private:
  v1beta1::ListAndWatchResponse response_;
};

}  // namespace

::grpc::ServerUnaryReactor* SlotDevicePlugin::GetDevicePluginOptions(::grpc::CallbackServerContext* context,
                                                                     const v1beta1::Empty*,
                                                                     v1beta1::DevicePluginOptions* response) {
  *response = plugin_options();
  return answered(context);
}

::grpc::ServerWriteReactor<v1beta1::ListAndWatchResponse>* SlotDevicePlugin::ListAndWatch(
    ::grpc::CallbackServerContext*, const v1beta1::Empty*) {
  return new ListOnce(devices_);
}

::grpc::ServerUnaryReactor* SlotDevicePlugin::GetPreferredAllocation(::grpc::CallbackServerContext* context,
                                                                     const v1beta1::PreferredAllocationRequest*,
                                                                     v1beta1::PreferredAllocationResponse*) {
  return answered(context);
}

::grpc::ServerUnaryReactor* SlotDevicePlugin::Allocate(::grpc::CallbackServerContext* context,
                                                       const v1beta1::AllocateRequest* request,
                                                       v1beta1::AllocateResponse* response) {
  for (int i = 0; i < request->container_requests_size(); ++i) response->add_container_responses();
  return answered(context);
}

::grpc::ServerUnaryReactor* SlotDevicePlugin::PreStartContainer(::grpc::CallbackServerContext* context,
                                                                const v1beta1::PreStartContainerRequest*,
                                                                v1beta1::PreStartContainerResponse*) {
  return answered(context);
}

}  // namespace kelvo::cri_proxy::device_plugin
