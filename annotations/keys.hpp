#pragma once

#include <string>
#include <string_view>

namespace kelvo::annotations {

// The domain-form prefix of every sandbox annotation the runtime reads or writes.
inline constexpr std::string_view kAnnotationPrefix = "kelvo-sandbox.io";

// The full key of the annotation named `name` ("network-isolated" gives
// "kelvo-sandbox.io/network-isolated").
std::string annotation_key(std::string_view name);

// The annotations of the container-orchestration service RNQ that the
// runtime reads: one under its reverse-domain prefix, one under its domain prefix.
inline constexpr std::string_view kRnqReverseDomainPrefix = "io.rnq";
inline constexpr std::string_view kRnqDomainPrefix = "rnq.io";

// "io.rnq.host-entries": the pod's extra host entries.
std::string rnq_host_entries_key();
// "rnq.io/task-volumes": the pod's RNQ task volumes.
std::string rnq_task_volumes_key();

}  // namespace kelvo::annotations
