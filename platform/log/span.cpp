#include "platform/log/span.hpp"

namespace kelvo::platform::log {

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields, const Span& parent)
    : data_(std::make_shared<const Data>(
          Data{level, std::string(target), std::string(name), std::move(fields), parent.data_})) {}

}  // namespace kelvo::platform::log
