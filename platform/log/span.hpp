#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/level.hpp"

namespace kelvo::platform::log {

// A named value on a record or span, its value already rendered as text.
struct Field {
  std::string name;
  std::string value;
};

// A named stretch of work that records are written in. Spans are handed to
// the writes explicitly rather than kept as a thread's current span: a
// coroutine resumes on whichever io thread runs it next. Copies share one
// span; a span keeps its parent alive.
class Span {
 public:
  // No span.
  Span() = default;
  // A span inside `parent` (none for a span at the top).
  Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {},
       const Span& parent = {});

  explicit operator bool() const { return data_ != nullptr; }

  Level level() const { return data_->level; }
  std::string_view target() const { return data_->target; }
  std::string_view name() const { return data_->name; }
  const std::vector<Field>& fields() const { return data_->fields; }
  // The enclosing span, or none.
  Span parent() const { return Span(data_->parent); }

 private:
  struct Data {
    Level level;
    std::string target;
    std::string name;
    std::vector<Field> fields;
    std::shared_ptr<const Data> parent;
  };

  explicit Span(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

  std::shared_ptr<const Data> data_;
};

}  // namespace kelvo::platform::log
