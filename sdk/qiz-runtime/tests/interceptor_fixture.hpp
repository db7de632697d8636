// An operation's context, bag and components for calling hooks directly.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-runtime-api/interceptor_context.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"
#include "sdk/qiz-forgix-runtime-api/testing/stub_components.hpp"

namespace qiz::runtime::testing {

namespace runtime_api = qiz::forgix::runtime_api;
namespace types = qiz::forgix::types;

// A wall clock the test sets, stepping back too when it wants.
class SettableTimeSource final : public qiz::forgix::async::TimeSource {
 public:
  std::string debug() const override { return "SettableTimeSource"; }
  types::SystemTime now() const override { return *now_; }
  // Const because Operation holds the clock through a pointer to const; only the instant behind
  // now_ changes, not the pointer.
  void set(types::SystemTime time) const { *now_ = time; }

 private:
  // Copies of this source share one instant, so setting any of them moves them all.
  std::shared_ptr<types::SystemTime> now_ = std::make_shared<types::SystemTime>();
};

// Starts with a GET request already in the context, so request hooks can run straight away; a
// response is there only after respond. The uri has to parse, as the result is dereferenced at
// once.
struct Operation {
  std::shared_ptr<const SettableTimeSource> clock = std::make_shared<const SettableTimeSource>();
  runtime_api::InterceptorContext context{runtime_api::Input::erase(1)};
  types::ConfigBag bag;

  explicit Operation(std::string_view uri = "https://h/") {
    context.set_request(runtime_api::HttpRequest{"GET", *runtime_api::Uri::parse(uri), {}});
  }

  runtime_api::RuntimeComponents components(bool with_time_source = true) const {
    auto parts = runtime_api::testing::stub_parts();
    // Passing false leaves out the test's clock, which is how the error for a missing time source
    // is reached.
    if (with_time_source) {
      parts.time_source = runtime_api::Tracked<qiz::forgix::async::SharedTimeSource>{
          "test", qiz::forgix::async::SharedTimeSource(clock)};
    }
    return runtime_api::RuntimeComponents(std::move(parts));
  }

  void respond(const std::vector<std::pair<std::string_view, std::string_view>>& headers) {
    runtime_api::HttpResponse response;
    // Appends rather than sets, so a test can repeat a header name.
    for (const auto& [name, value] : headers) EXPECT_TRUE(response.headers.append(name, std::string(value)));
    context.set_response(std::move(response));
  }

  std::string request_header(std::string_view name) const {
    const auto* value = context.request()->headers.get(name);
    // The marker keeps a missing header apart from one that is present but empty.
    return value ? std::string(value->as_str()) : std::string("<absent>");
  }
};

}  // namespace qiz::runtime::testing
