#include "containerd/error.hpp"

#include <fmt/format.h>

#include "platform/grpc/status.hpp"

namespace kelvo::containerd {

Error Error::from_status(const ::grpc::Status& status) {
  Error error(platform::Error(platform::grpc::status_text(status)));
  error.status_ = status;
  return error;
}

Error Error::deadline_exceeded() {
  return from_status(::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"));
}

Error Error::missing_record(std::string_view record) {
  Error error(platform::Error(fmt::format("answer carries no {} record", record)));
  error.missing_record_ = true;
  return error;
}

Error Error::with_context(std::string context) const {
  Error wrapped(error_.with_context(std::move(context)));
  wrapped.status_ = status_;
  wrapped.missing_record_ = missing_record_;
  return wrapped;
}

}  // namespace kelvo::containerd
