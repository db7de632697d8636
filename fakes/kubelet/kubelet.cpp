#include "fakes/kubelet/kubelet.hpp"

#include <chrono>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

namespace kelvo::fakes::kubelet {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kKubeletSocketName = "kubelet.sock";
// No call of the stand-in's own waits longer than this.
constexpr auto kCallLimit = std::chrono::seconds(10);

// A Register call that is never answered; it ends when the client gives up.
class HeldCall final : public ::grpc::ServerUnaryReactor {
 public:
  void OnCancel() override { Finish(::grpc::Status::CANCELLED); }
  void OnDone() override { delete this; }
};

ordered_json with_status(ordered_json line, const ::grpc::Status& status) {
  line["code"] = static_cast<int>(status.error_code());
  line["message"] = status.error_message();
  return line;
}

}  // namespace

class FakeKubelet::Registration final : public v1beta1::Registration::CallbackService {
 public:
  explicit Registration(FakeKubelet& kubelet) : kubelet_(kubelet) {}

  ::grpc::ServerUnaryReactor* Register(::grpc::CallbackServerContext* context, const v1beta1::RegisterRequest* request,
                                       v1beta1::Empty*) override {
    return kubelet_.on_register(context, *request);
  }

 private:
  FakeKubelet& kubelet_;
};

// One registered plugin as kubelet keeps it: its options asked for once and
// its device list watched, on a thread of its own.
class FakeKubelet::Session {
 public:
  Session(FakeKubelet& kubelet, std::string endpoint) : kubelet_(kubelet), endpoint_(std::move(endpoint)) {
    thread_ = std::thread([this] { watch(); });
  }
  ~Session() {
    list_context_.TryCancel();
    thread_.join();
  }

 private:
  void watch() {
    const auto channel = ::grpc::CreateChannel("unix:" + (kubelet_.dir_ / endpoint_).string(),
                                               ::grpc::InsecureChannelCredentials());
    const auto stub = v1beta1::DevicePlugin::NewStub(channel);
    ::grpc::ClientContext options_context;
    options_context.set_deadline(std::chrono::system_clock::now() + kCallLimit);
    v1beta1::DevicePluginOptions options;
    const auto status = stub->GetDevicePluginOptions(&options_context, v1beta1::Empty(), &options);
    ordered_json line{{"call", "GetDevicePluginOptions"}, {"endpoint", endpoint_}};
    if (status.ok()) {
      line["reply"] = message_json(options);
    } else {
      line = with_status(std::move(line), status);
    }
    kubelet_.record(line);

    auto reader = stub->ListAndWatch(&list_context_, v1beta1::Empty());
    v1beta1::ListAndWatchResponse response;
    while (reader->Read(&response)) {
      kubelet_.record({{"call", "ListAndWatch"}, {"endpoint", endpoint_}, {"reply", message_json(response)}});
      if (!kubelet_.script_.hold_list_and_watch) list_context_.TryCancel();
    }
    kubelet_.record(with_status({{"call", "ListAndWatch"}, {"endpoint", endpoint_}}, reader->Finish()));
  }

  FakeKubelet& kubelet_;
  const std::string endpoint_;
  ::grpc::ClientContext list_context_;
  std::thread thread_;
};

FakeKubelet::FakeKubelet(std::filesystem::path dir, Script script, std::shared_ptr<Recorder> recorder)
    : dir_(std::move(dir)),
      script_(std::move(script)),
      recorder_(std::move(recorder)),
      registration_(std::make_unique<Registration>(*this)) {}

FakeKubelet::~FakeKubelet() { stop(); }

platform::Result<void> FakeKubelet::listen() {
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + (dir_ / kKubeletSocketName).string(), ::grpc::InsecureServerCredentials());
  builder.RegisterService(registration_.get());
  server_ = builder.BuildAndStart();
  if (!server_) return std::unexpected(platform::Error("serve " + (dir_ / kKubeletSocketName).string()));
  record({{"call", "listen"}});
  return {};
}

platform::Result<void> FakeKubelet::restart() {
  stop();
  std::error_code ignored;
  std::filesystem::remove(dir_ / kKubeletSocketName, ignored);
  {
    const std::lock_guard lock(mutex_);
    for (const auto& endpoint : endpoints_) std::filesystem::remove(dir_ / endpoint, ignored);
  }
  return listen();
}

void FakeKubelet::stop() {
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
  server_.reset();
  std::vector<std::unique_ptr<Session>> sessions;
  {
    const std::lock_guard lock(mutex_);
    sessions.swap(sessions_);
  }
  sessions.clear();  // each one cancels its stream and waits for its thread
}

::grpc::ServerUnaryReactor* FakeKubelet::on_register(::grpc::CallbackServerContext* context,
                                                     const v1beta1::RegisterRequest& request) {
  ordered_json line{{"call", "Register"}, {"request", message_json(request)}};
  if (script_.hang_register) {
    line["answer"] = "held";
    record(line);
    return new HeldCall;
  }
  auto* reactor = context->DefaultReactor();
  const std::lock_guard lock(mutex_);
  if (++registers_ <= script_.rejected_registers) {
    record(with_status(std::move(line), script_.rejection));
    reactor->Finish(script_.rejection);
    return reactor;
  }
  record(with_status(std::move(line), ::grpc::Status::OK));
  reactor->Finish(::grpc::Status::OK);
  endpoints_.insert(request.endpoint());
  last_endpoint_ = request.endpoint();
  sessions_.push_back(std::make_unique<Session>(*this, request.endpoint()));
  return reactor;
}

void FakeKubelet::record(const ordered_json& line) {
  if (recorder_) (void)recorder_->record(json_line(line));
}

std::string FakeKubelet::last_endpoint() {
  const std::lock_guard lock(mutex_);
  return last_endpoint_;
}

namespace {

// One unary call of a plugin command, recorded with its request and its reply or status.
template <class Request, class Reply, class Call>
void call_recorded(const std::filesystem::path& dir, const std::string& endpoint, std::string_view name,
                   const Request& request, Call call, const std::function<void(const ordered_json&)>& record) {
  const auto channel = ::grpc::CreateChannel("unix:" + (dir / endpoint).string(), ::grpc::InsecureChannelCredentials());
  const auto stub = v1beta1::DevicePlugin::NewStub(channel);
  ::grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kCallLimit);
  Reply reply;
  const ::grpc::Status status = call(*stub, &context, request, &reply);
  ordered_json line{{"call", name}, {"endpoint", endpoint}, {"request", message_json(request)}};
  if (status.ok()) {
    line["reply"] = message_json(reply);
  } else {
    line = with_status(std::move(line), status);
  }
  record(line);
}

}  // namespace

void FakeKubelet::allocate(const std::vector<std::vector<std::string>>& containers) {
  v1beta1::AllocateRequest request;
  for (const auto& ids : containers) {
    auto* container = request.add_container_requests();
    for (const auto& id : ids) container->add_devices_ids(id);
  }
  call_recorded<v1beta1::AllocateRequest, v1beta1::AllocateResponse>(
      dir_, last_endpoint(), "Allocate", request,
      [](auto& stub, auto* context, const auto& r, auto* reply) { return stub.Allocate(context, r, reply); },
      [this](const ordered_json& line) { record(line); });
}

void FakeKubelet::get_preferred_allocation(const std::vector<std::string>& available) {
  v1beta1::PreferredAllocationRequest request;
  auto* container = request.add_container_requests();
  for (const auto& id : available) container->add_available_deviceids(id);
  container->set_allocation_size(1);
  call_recorded<v1beta1::PreferredAllocationRequest, v1beta1::PreferredAllocationResponse>(
      dir_, last_endpoint(), "GetPreferredAllocation", request,
      [](auto& stub, auto* context, const auto& r, auto* reply) { return stub.GetPreferredAllocation(context, r, reply); },
      [this](const ordered_json& line) { record(line); });
}

void FakeKubelet::pre_start_container(const std::vector<std::string>& ids) {
  v1beta1::PreStartContainerRequest request;
  for (const auto& id : ids) request.add_devices_ids(id);
  call_recorded<v1beta1::PreStartContainerRequest, v1beta1::PreStartContainerResponse>(
      dir_, last_endpoint(), "PreStartContainer", request,
      [](auto& stub, auto* context, const auto& r, auto* reply) { return stub.PreStartContainer(context, r, reply); },
      [this](const ordered_json& line) { record(line); });
}

}  // namespace kelvo::fakes::kubelet
