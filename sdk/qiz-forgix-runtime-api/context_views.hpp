#pragma once

#include <type_traits>

#include "sdk/qiz-forgix-runtime-api/interceptor_context.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"

namespace qiz::forgix::runtime_api {

namespace detail {

// The orchestrator hands a view out only in phases where its values exist.
template <class T>
T& present(T* value, const char* accessor_text) {
  if (!value) types::fatal(accessor_text);
  return *value;
}

}  // namespace detail

// The values one hook may reach. Ctx is `const InterceptorContext` for read
// hooks, which get const access only, and `InterceptorContext` for modify hooks.
template <class Ctx>
class InputView {
 public:
  explicit InputView(Ctx& context) : context_(&context) {}
  const Input& input() const {
    return detail::present(context_->input(),
                           "`input` wasn't set in the underlying interceptor context. This is a bug.");
  }
  Input& input_mut() const requires(!std::is_const_v<Ctx>) {
    return detail::present(context_->input_mut(),
                           "`input` wasn't set in the underlying interceptor context. This is a bug.");
  }

 private:
  Ctx* context_;
};

template <class Ctx>
class RequestView {
 public:
  explicit RequestView(Ctx& context) : context_(&context) {}
  const HttpRequest& request() const {
    return detail::present(context_->request(),
                           "`request` wasn't set in the underlying interceptor context. This is a bug.");
  }
  HttpRequest& request_mut() const requires(!std::is_const_v<Ctx>) {
    return detail::present(context_->request_mut(),
                           "`request_mut` wasn't set in the underlying interceptor context. This is a bug.");
  }

 protected:
  Ctx* context_;
};

template <class Ctx>
class ResponseView : public RequestView<Ctx> {
 public:
  using RequestView<Ctx>::RequestView;
  const HttpResponse& response() const {
    return detail::present(this->context_->response(),
                           "`response` wasn't set in the underlying interceptor context. This is a bug.");
  }
  HttpResponse& response_mut() const requires(!std::is_const_v<Ctx>) {
    return detail::present(this->context_->response_mut(),
                           "`response_mut` wasn't set in the underlying interceptor context. This is a bug.");
  }
};

template <class Ctx>
class OutputView : public ResponseView<Ctx> {
 public:
  using ResponseView<Ctx>::ResponseView;
  // Null until deserialization has produced an output or an error.
  const OutputOrError* output_or_error() const { return this->context_->output_or_error(); }
  // The whole finished attempt, as retry classifiers judge it.
  const InterceptorContext& context() const { return *this->context_; }
};

// The completion hooks also run after a failure at any point, so every value
// is optional here.
template <class Ctx>
class CompletionView {
 public:
  explicit CompletionView(Ctx& context) : context_(&context) {}
  const HttpRequest* request() const { return context_->request(); }
  const HttpResponse* response() const { return context_->response(); }
  const OutputOrError* output_or_error() const { return context_->output_or_error(); }
  HttpRequest* request_mut() const requires(!std::is_const_v<Ctx>) { return context_->request_mut(); }
  HttpResponse* response_mut() const requires(!std::is_const_v<Ctx>) { return context_->response_mut(); }
  OutputOrError* output_or_error_mut() const requires(!std::is_const_v<Ctx>) { return context_->output_or_error_mut(); }

 private:
  Ctx* context_;
};

using ReadInputView = InputView<const InterceptorContext>;
using InputViewMut = InputView<InterceptorContext>;
using ReadRequestView = RequestView<const InterceptorContext>;
using RequestViewMut = RequestView<InterceptorContext>;
using ReadResponseView = ResponseView<const InterceptorContext>;
using ResponseViewMut = ResponseView<InterceptorContext>;
using ReadOutputView = OutputView<const InterceptorContext>;
using ReadCompletionView = CompletionView<const InterceptorContext>;
using CompletionViewMut = CompletionView<InterceptorContext>;

}  // namespace qiz::forgix::runtime_api
