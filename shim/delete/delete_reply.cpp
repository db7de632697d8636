#include "shim/delete/delete_reply.hpp"

#include "containerd/runtime/task/v2/shim.pb.h"

namespace kelvo::shim {

std::string delete_reply(std::chrono::system_clock::time_point now) {
  containerd::task::v2::DeleteResponse reply;
  reply.set_exit_status(kDeletedExitStatus);
  // Timestamps keep nanos non-negative: a time before the epoch rounds its seconds down.
  const auto since_epoch = now.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  reply.mutable_exited_at()->set_seconds(seconds.count());
  reply.mutable_exited_at()->set_nanos(
      static_cast<int>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count()));
  return reply.SerializeAsString();
}

}  // namespace kelvo::shim
