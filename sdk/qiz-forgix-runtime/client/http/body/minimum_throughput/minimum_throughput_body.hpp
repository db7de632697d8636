#pragma once

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "platform/log/span.hpp"
#include "sdk/qiz-forgix-async/sleep.hpp"
#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-runtime/client/http/body/minimum_throughput/throughput.hpp"
#include "sdk/qiz-forgix-runtime/client/http/body/minimum_throughput/throughput_logs.hpp"
#include "sdk/qiz-forgix-types/body_stream.hpp"
#include "sdk/qiz-forgix-types/sdk_body.hpp"

namespace qiz::forgix::runtime::client::http::body::minimum_throughput {

// A response body that fails with ThroughputBelowMinimum as its next frame
// once the peer has sent less than the minimum for longer than the grace
// period while the user kept reading. A user who stops reading is never
// counted against the peer. Its timers run on `executor`; it writes into
// `span`, the span of the call that reads it.
class MinimumThroughputBody final : public types::BodyStream {
 public:
  MinimumThroughputBody(types::SdkBody body, MinimumThroughputBodyOptions options, async::SharedAsyncSleep sleep,
                        async::SharedTimeSource time_source, boost::asio::any_io_executor executor,
                        kelvo::platform::log::Span span);
  ~MinimumThroughputBody() override;
  MinimumThroughputBody(const MinimumThroughputBody&) = delete;
  MinimumThroughputBody& operator=(const MinimumThroughputBody&) = delete;

  // types::BodyStream
  types::Poll<types::Frame> poll_frame(const types::Waker& waker) override;
  bool is_end_stream() const override { return body_.is_end_stream(); }
  types::SizeHint size_hint() const override { return body_.size_hint(); }

  // A sleep that wakes the body's reader when it ends; shared with the
  // coroutine that awaits it.
  struct Timer;

 private:
  std::shared_ptr<Timer> start_timer(types::Duration duration, const types::Waker& waker) const;
  // Cancels the timer's sleep and lets it go.
  void drop(std::shared_ptr<Timer>& timer) const;
  // The throughput that breaks the minimum now, if any.
  std::optional<Throughput> violation(types::SystemTime now);

  types::SdkBody body_;
  MinimumThroughputBodyOptions options_;
  async::SharedAsyncSleep sleep_;
  async::SharedTimeSource time_source_;
  boost::asio::any_io_executor executor_;
  kelvo::platform::log::Span span_;
  ThroughputLogs logs_;
  std::shared_ptr<Timer> check_;
  std::shared_ptr<Timer> grace_;
};

}  // namespace qiz::forgix::runtime::client::http::body::minimum_throughput
