#include "cri-proxy/forward/outcome.hpp"

#include <array>

#include <fmt/format.h>

#include "cri-proxy/forward/debug_form.hpp"
#include "shared-types/quoted.hpp"

namespace kelvo::cri_proxy::forward {

std::string_view code_name(::grpc::StatusCode code) {
  constexpr std::array<std::string_view, 17> kNames = {
      "Ok",      "Cancelled",         "Unknown",    "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
      "Unimplemented", "Internal",    "Unavailable", "DataLoss",     "Unauthenticated",
  };
  const auto index = static_cast<std::size_t>(code);
  return index < kNames.size() ? kNames[index] : "Unknown";
}

std::string status_text(const ::grpc::Status& status, const Metadata& metadata) {
  std::string headers;
  for (const auto& [name, value] : metadata) {
    if (!headers.empty()) headers += ", ";
    // Binary values are shown as bytes: they need not be text.
    headers += shared_types::quoted(name) + ": " +
               (name.ends_with("-bin") ? byte_list(value) : shared_types::quoted(value));
  }
  return fmt::format("status: {}, message: {}, details: {}, metadata: MetadataMap {{ headers: {{{}}} }}",
                     code_name(status.error_code()), shared_types::quoted(status.error_message()),
                     byte_list(status.error_details()), headers);
}

}  // namespace kelvo::cri_proxy::forward
