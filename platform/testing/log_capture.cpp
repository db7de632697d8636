#include "platform/testing/log_capture.hpp"

#include <algorithm>

namespace kelvo::platform::testing {

class LogCapture::CaptureSink final : public log::Sink {
 public:
  void write(const log::Record& record) override {
    Line line{record.level, std::string(record.target), std::string(record.message),
              {record.fields.begin(), record.fields.end()}, record.span ? *record.span : log::Span()};
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

std::vector<std::string> LogCapture::Line::span_names() const {
  std::vector<std::string> names;
  for (log::Span each = span; each; each = each.parent()) names.emplace(names.begin(), each.name());
  return names;
}

LogCapture::LogCapture(std::string_view filter) : sink_(std::make_shared<CaptureSink>()) {
  log::set_filter(log::Filter::parse(filter));
  log::set_sinks({sink_});
}

LogCapture::~LogCapture() {
  log::set_sinks({});
  log::set_filter(log::Filter());
}

std::vector<LogCapture::Line> LogCapture::lines() const { return sink_->lines(); }

bool LogCapture::contains(std::string_view text) const {
  const auto all = lines();
  return std::ranges::any_of(all, [&](const Line& line) { return line.message.find(text) != std::string::npos; });
}

}  // namespace kelvo::platform::testing
