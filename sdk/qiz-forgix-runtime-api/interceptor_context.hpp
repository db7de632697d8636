#pragma once

#include <expected>
#include <optional>

#include "platform/log/span.hpp"
#include "sdk/qiz-forgix-runtime-api/erased_values.hpp"
#include "sdk/qiz-forgix-runtime-api/http_request.hpp"
#include "sdk/qiz-forgix-runtime-api/http_response.hpp"
#include "sdk/qiz-forgix-runtime-api/orchestrator_error.hpp"
#include "sdk/qiz-forgix-runtime-api/phase.hpp"

namespace qiz::forgix::runtime_api {

using OutputOrError = std::expected<Output, OrchestratorError>;

// One operation's input, request, response, result so far and phase. It
// belongs to the running operation; hooks see it only through views. What
// its changes write goes into the `span` they are given, the span of the
// step of the call that makes them.
class InterceptorContext {
 public:
  explicit InterceptorContext(Input input) : input_(std::move(input)) {}

  const Input* input() const { return input_ ? &*input_ : nullptr; }
  Input* input_mut() { return input_ ? &*input_ : nullptr; }
  std::optional<Input> take_input() { return std::exchange(input_, std::nullopt); }

  void set_request(HttpRequest&& request) { request_ = std::move(request); }
  const HttpRequest* request() const { return request_ ? &*request_ : nullptr; }
  HttpRequest* request_mut() { return request_ ? &*request_ : nullptr; }
  std::optional<HttpRequest> take_request() { return std::exchange(request_, std::nullopt); }

  void set_response(HttpResponse response) { response_ = std::move(response); }
  const HttpResponse* response() const { return response_ ? &*response_ : nullptr; }
  HttpResponse* response_mut() { return response_ ? &*response_ : nullptr; }
  std::optional<HttpResponse> take_response() { return std::exchange(response_, std::nullopt); }

  void set_output_or_error(OutputOrError result) { output_or_error_ = std::move(result); }
  const OutputOrError* output_or_error() const { return output_or_error_ ? &*output_or_error_ : nullptr; }
  OutputOrError* output_or_error_mut() { return output_or_error_ ? &*output_or_error_ : nullptr; }
  std::optional<OutputOrError> take_output_or_error() { return std::exchange(output_or_error_, std::nullopt); }

  // Failed: the result so far is an error.
  bool is_failed() const { return output_or_error_ && !output_or_error_->has_value(); }
  // Records `error` as the result; only the newest error is kept, and an
  // output is dropped. The phase stays.
  void fail(OrchestratorError error, const kelvo::platform::log::Span& span);

  Phase phase() const { return phase_; }
  const std::optional<HttpRequest>& request_checkpoint() const { return request_checkpoint_; }

  // Replaces the checkpoint with a copy of the request (none when there is
  // no request or its body cannot be produced again). Taken once before the
  // first attempt, so that every retry starts from the request as it was
  // before any attempt changed it.
  void save_checkpoint(const kelvo::platform::log::Span& span);

  enum class Rewind { Unnecessary, Occurred, Impossible };
  // Before each attempt: the first one starts from the request as it is;
  // later ones from a copy of the checkpoint, with the previous attempt's
  // response and result dropped. Without a checkpoint nothing changes.
  Rewind rewind();

  // The operation's result: the output, or the recorded error converted by
  // the phase it happened in. Stops the program when neither is set.
  std::expected<Output, SdkError<Error>> finalize() &&;

  void enter_serialization_phase(const kelvo::platform::log::Span& span);
  // The request must be set.
  void enter_before_transmit_phase(const kelvo::platform::log::Span& span);
  void enter_transmit_phase(const kelvo::platform::log::Span& span);
  void enter_before_deserialization_phase(const kelvo::platform::log::Span& span);
  void enter_deserialization_phase(const kelvo::platform::log::Span& span);
  void enter_after_deserialization_phase(const kelvo::platform::log::Span& span);

 private:
  void enter(Phase phase, const char* message, const kelvo::platform::log::Span& span);

  std::optional<Input> input_;
  std::optional<HttpRequest> request_;
  std::optional<HttpResponse> response_;
  std::optional<OutputOrError> output_or_error_;
  std::optional<HttpRequest> request_checkpoint_;
  Phase phase_ = Phase::BeforeSerialization;
  bool attempted_ = false;
};

}  // namespace qiz::forgix::runtime_api
