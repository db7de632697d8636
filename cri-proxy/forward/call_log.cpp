#include "cri-proxy/forward/call_log.hpp"

#include "cri-proxy/forward/debug_form.hpp"
#include "cri-proxy/forward/elapsed_text.hpp"
#include "platform/log/logger.hpp"

namespace kelvo::cri_proxy::forward {

namespace log = platform::log;

CallLog::CallLog(std::string_view name, const std::function<std::string()>& render,
                 const platform::async::Clock& clock, CallLogLevel level)
    : name_(name),
      clock_(clock),
      ok_level_(level == CallLogLevel::Trace ? log::Level::Trace : log::Level::Info),
      err_level_(level == CallLogLevel::Trace ? log::Level::Error : log::Level::Info) {
  if (log::log_enabled(ok_level_, kLogTarget)) {
    log::write(ok_level_, kLogTarget, name_ + " " + cut_request_text(render()));
  }
  start_ = clock_.now();
}

std::string CallLog::elapsed() const { return elapsed_text(clock_.now() - start_); }

void CallLog::ok() const { log::log(ok_level_, kLogTarget, "{} ok elapsed={}", name_, elapsed()); }

void CallLog::err(const ::grpc::Status& status, const Metadata& metadata) const {
  log::log(err_level_, kLogTarget, "{} err={} elapsed={}", name_, status_text(status, metadata), elapsed());
}

}  // namespace kelvo::cri_proxy::forward
