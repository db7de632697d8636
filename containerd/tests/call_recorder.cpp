#include "containerd/tests/call_recorder.hpp"

#include <google/protobuf/message_lite.h>
#include <grpcpp/support/byte_buffer.h>

namespace kelvo::containerd::testing {

namespace {

namespace exp = ::grpc::experimental;

class RecordingInterceptor final : public exp::Interceptor {
 public:
  RecordingInterceptor(std::shared_ptr<CallRecorder::State> state, std::size_t index)
      : state_(std::move(state)), index_(index) {}

  void Intercept(exp::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(exp::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      const auto* metadata = methods->GetSendInitialMetadata();
      std::lock_guard lock(state_->mutex);
      state_->calls[index_].metadata.insert(metadata->begin(), metadata->end());
    }
    if (methods->QueryInterceptionHookPoint(exp::InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      std::string bytes;
      if (const auto* message = static_cast<const google::protobuf::MessageLite*>(methods->GetSendMessage())) {
        bytes = message->SerializeAsString();
      } else if (auto* buffer = methods->GetSerializedSendMessage()) {
        std::vector<::grpc::Slice> slices;
        (void)buffer->Dump(&slices);
        for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
      }
      std::lock_guard lock(state_->mutex);
      state_->calls[index_].messages.push_back(std::move(bytes));
    }
    methods->Proceed();
  }

 private:
  std::shared_ptr<CallRecorder::State> state_;
  std::size_t index_;
};

class RecordingFactory final : public exp::ClientInterceptorFactoryInterface {
 public:
  explicit RecordingFactory(std::shared_ptr<CallRecorder::State> state) : state_(std::move(state)) {}

  exp::Interceptor* CreateClientInterceptor(exp::ClientRpcInfo* info) override {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back(RecordedCall{info->method(), {}, {}});
    return new RecordingInterceptor(state_, state_->calls.size() - 1);
  }

 private:
  std::shared_ptr<CallRecorder::State> state_;
};

}  // namespace

CallRecorder::CallRecorder() : state_(std::make_shared<State>()) {}

Connection::Interceptors CallRecorder::interceptors() {
  Connection::Interceptors factories;
  factories.push_back(std::make_unique<RecordingFactory>(state_));
  return factories;
}

std::vector<RecordedCall> CallRecorder::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::vector<RecordedCall> CallRecorder::calls_to(std::string_view method) const {
  std::vector<RecordedCall> found;
  for (auto& call : calls()) {
    if (call.method == method) found.push_back(std::move(call));
  }
  return found;
}

}  // namespace kelvo::containerd::testing
