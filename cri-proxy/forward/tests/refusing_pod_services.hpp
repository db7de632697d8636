#pragma once

#include "cri-proxy/pod_services.hpp"

namespace kelvo::cri_proxy::forward::testing {

// Pod services for tests that bind some or none of the real ones: each step
// refuses with FAILED_PRECONDITION "<step> is refused in this test" (the pull
// check gives that text as its error; the pre-ingest, which cannot refuse,
// does nothing) and sends nothing anywhere.
PodServices refusing_pod_services();

}  // namespace kelvo::cri_proxy::forward::testing
