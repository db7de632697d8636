#include "cri-proxy/forward/call_log.hpp"

#include "cri-proxy/forward/debug_form.hpp"
#include "cri-proxy/forward/elapsed_text.hpp"
#include "platform/log/logger.hpp"

namespace kelvo::cri_proxy::forward {

namespace log = platform::log;

CallLog::CallLog(std::string_view name, const platform::async::Clock& clock, CallLogLevel level)
    : name_(name),
      clock_(clock),
      ok_level_(level == CallLogLevel::Trace ? log::Level::Trace : log::Level::Info),
      err_level_(level == CallLogLevel::Trace ? log::Level::Error : log::Level::Info) {}

CallLog::CallLog(std::string_view name, const std::function<std::string()>& render,
                 const platform::async::Clock& clock, CallLogLevel level)
    : CallLog(name, clock, level) {
  if (log::log_enabled(ok_level_, kLogTarget)) request_line(cut_request_text(render()));
  start_ = clock_.now();
}

CallLog CallLog::plain(std::string_view name, std::string_view text, const platform::async::Clock& clock,
                       CallLogLevel level) {
  CallLog log(name, clock, level);
  if (log::log_enabled(log.ok_level_, kLogTarget)) log.request_line(std::string(text));
  log.start_ = clock.now();
  return log;
}

void CallLog::request_line(const std::string& text) { log::write(ok_level_, kLogTarget, name_ + " " + text); }

std::string CallLog::elapsed() const { return elapsed_text(clock_.now() - start_); }

void CallLog::ok(std::string_view detail) const {
  if (detail.empty()) return log::log(ok_level_, kLogTarget, "{} ok elapsed={}", name_, elapsed());
  log::log(ok_level_, kLogTarget, "{} ok {} elapsed={}", name_, detail, elapsed());
}

void CallLog::result(const Outcome& outcome) const {
  if (outcome) return ok();
  err(outcome.error().status, outcome.error().metadata);
}

void CallLog::err(const ::grpc::Status& status, const Metadata& metadata) const {
  log::log(err_level_, kLogTarget, "{} err={} elapsed={}", name_, status_text(status, metadata), elapsed());
}

}  // namespace kelvo::cri_proxy::forward
