#pragma once

#include <chrono>
#include <string>

namespace kelvo::cri_proxy::forward {

// A duration as the call log writes it: "1.5s", "3.040001ms", "850µs", "420ns".
std::string elapsed_text(std::chrono::nanoseconds elapsed);

}  // namespace kelvo::cri_proxy::forward
