#pragma once

#include <span>

#include "platform/log/span.hpp"
#include "sdk/qiz-forgix-runtime-api/interceptor_context.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_classifier.hpp"

namespace qiz::forgix::runtime::client::retries {

// One verdict on a finished attempt from the classifiers in their order: a
// later answer overrides an earlier one, except that RetryForbidden ends the
// run; no answer at all leaves NoActionIndicated. The run is written into
// `span`, the call's.
runtime_api::RetryAction classify_attempt(std::span<const runtime_api::SharedRetryClassifier> classifiers,
                                          const runtime_api::InterceptorContext& context,
                                          const kelvo::platform::log::Span& span);

}  // namespace qiz::forgix::runtime::client::retries
