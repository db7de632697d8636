/*
 * Runs an in-process gRPC server that takes calls, notes them and leaves them open. CreateReactor
 * records each arrival and hands the call to its own reactor, which finishes only on cancellation
 * and then reports back. Arrivals and cancellations share one mutex and one condition variable, on
 * which the waiting methods sleep until their count is reached.
 */
#include "containerd/tests/silent_containerd.hpp"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "platform/testing/host_tree.hpp"

namespace kelvo::containerd::testing {

// Starts no read or write, so nothing but a cancellation ends the call. It keeps a reference to
// its owner, which therefore has to outlive every reactor.
class SilentContainerd::Hung final : public ::grpc::ServerGenericBidiReactor {
 public:
  explicit Hung(SilentContainerd& owner) : owner_(owner) {}

  void OnCancel() override {
    owner_.given_up();
    Finish(::grpc::Status::CANCELLED);
  }

  // gRPC calls this last, once Finish has completed, so the object made with new in CreateReactor
  // can free itself here.
  void OnDone() override { delete this; }

 private:
  SilentContainerd& owner_;
};

platform::Result<std::unique_ptr<SilentContainerd>> SilentContainerd::start() {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<SilentContainerd> silent(new SilentContainerd(platform::testing::make_temp_dir("kelvo-silent")));
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + silent->socket(), ::grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(silent.get());
  silent->server_ = builder.BuildAndStart();
  if (!silent->server_) return std::unexpected(platform::Error("serve a silent containerd on " + silent->socket()));
  return silent;
}

SilentContainerd::~SilentContainerd() {
  // Null when start() could not bind the socket; the directory still has to go.
  if (server_) {
    // The open calls never end by themselves, so a shutdown without a deadline would wait for
    // good. A deadline of now cancels them at once, which runs OnCancel and counts them in
    // given_up_ too.
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<SilentContainerd::Call> SilentContainerd::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool SilentContainerd::wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
}

bool SilentContainerd::wait_for_given_up(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return given_up_ >= count; });
}

::grpc::ServerGenericBidiReactor* SilentContainerd::CreateReactor(::grpc::GenericCallbackServerContext* context) {
  Call call{context->method(), std::nullopt};
  // gRPC reports a call without a deadline as the largest time point; subtracting the clock from
  // it would give a meaningless time left.
  if (context->deadline() != std::chrono::system_clock::time_point::max()) {
    call.deadline_left =
        std::chrono::duration_cast<std::chrono::milliseconds>(context->deadline() - std::chrono::system_clock::now());
  }
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  changed_.notify_all();
  return new Hung(*this);
}

void SilentContainerd::given_up() {
  {
    std::lock_guard lock(mutex_);
    ++given_up_;
  }
  changed_.notify_all();
}

}  // namespace kelvo::containerd::testing
