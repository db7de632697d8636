#include "platform/log/span.hpp"

#include "platform/log/logger.hpp"

namespace kelvo::platform::log {

// A span the filter does not admit stands for its parent, at the cost of a
// copied pointer: records written in it show the admitted spans around it.
Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields, const Span& parent)
    : data_(log_enabled(level, target) ? std::make_shared<const Data>(Data{
                                             level, std::string(target), std::string(name), std::move(fields),
                                             parent.data_})
                                       : parent.data_) {}

}  // namespace kelvo::platform::log
