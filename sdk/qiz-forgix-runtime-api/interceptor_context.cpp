#include "sdk/qiz-forgix-runtime-api/interceptor_context.hpp"

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"

namespace qiz::forgix::runtime_api {
namespace {

namespace log = kelvo::platform::log;

constexpr std::string_view kContextTarget = "qiz_forgix_runtime_api::client::interceptors::context";

}  // namespace

void InterceptorContext::fail(OrchestratorError error, const log::Span& span) {
  if (!is_failed()) {
    log::log_in(span, log::Level::Trace, kContextTarget, {},
                "orchestrator is transitioning to the 'failure' phase from the '{}' phase", debug_text(phase_));
  }
  std::optional<OutputOrError> previous = std::exchange(output_or_error_, std::unexpected(std::move(error)));
  if (previous && !previous->has_value()) {
    log::log_in(span, log::Level::Error, kContextTarget, {},
                "orchestrator context received an error but one was already present; Throwing away previous error: {}",
                debug_text(previous->error()));
  }
}

void InterceptorContext::save_checkpoint(const log::Span& span) {
  log::log_in(span, log::Level::Trace, kContextTarget, {}, "saving request checkpoint...");
  if (request_) {
    request_->try_clone_into(request_checkpoint_);
  } else {
    request_checkpoint_.reset();
  }
  if (request_checkpoint_) {
    log::log_in(span, log::Level::Trace, kContextTarget, {}, "successfully saved request checkpoint");
  } else {
    log::log_in(span, log::Level::Trace, kContextTarget, {},
                "failed to save request checkpoint: request body could not be cloned");
  }
}

InterceptorContext::Rewind InterceptorContext::rewind() {
  if (!attempted_) {
    attempted_ = true;
    return Rewind::Unnecessary;
  }
  if (!request_checkpoint_) return Rewind::Impossible;
  request_checkpoint_->try_clone_into(request_);
  if (!request_) types::fatal("a checkpoint is itself a clone, so it clones");
  phase_ = Phase::BeforeTransmit;
  response_.reset();
  output_or_error_.reset();
  return Rewind::Occurred;
}

std::expected<Output, SdkError<Error>> InterceptorContext::finalize() && {
  if (!output_or_error_) types::fatal("output_or_error must always be set before finalize is called.");
  OutputOrError result = std::move(*output_or_error_);
  output_or_error_.reset();
  std::optional<HttpResponse> response = std::exchange(response_, std::nullopt);
  if (result) return std::move(*result);
  return std::unexpected(std::move(result.error()).into_sdk_error(phase_, std::move(response)));
}

void InterceptorContext::enter(Phase phase, const char* message, const log::Span& span) {
  log::log_in(span, log::Level::Debug, kContextTarget, {}, "{}", message);
  phase_ = phase;
}

void InterceptorContext::enter_serialization_phase(const log::Span& span) {
  enter(Phase::Serialization, "entering 'serialization' phase", span);
}

void InterceptorContext::enter_before_transmit_phase(const log::Span& span) {
  if (!request_) types::fatal("checked above");
  enter(Phase::BeforeTransmit, "entering 'before transmit' phase", span);
}

void InterceptorContext::enter_transmit_phase(const log::Span& span) {
  enter(Phase::Transmit, "entering 'transmit' phase", span);
}

void InterceptorContext::enter_before_deserialization_phase(const log::Span& span) {
  enter(Phase::BeforeDeserialization, "entering 'before deserialization' phase", span);
}

void InterceptorContext::enter_deserialization_phase(const log::Span& span) {
  enter(Phase::Deserialization, "entering 'deserialization' phase", span);
}

void InterceptorContext::enter_after_deserialization_phase(const log::Span& span) {
  enter(Phase::AfterDeserialization, "entering 'after deserialization' phase", span);
}

}  // namespace qiz::forgix::runtime_api
