/*
 * Reads a modelled error's JSON body in one pass, keeping two members, skipping the others and
 * passing on the first read failure.
 */
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/error_shape_body.hpp"

#include "sdk/qiz-forgix-json/skip.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {

json_read::Read<ShapeBody> read_shape_body(std::string_view body) {
  // An empty body becomes an empty object, so it yields a shape with both members unset instead of
  // a parse error.
  forgix::json::JsonTokenIterator tokens(body.empty() ? "{}" : body);
  if (auto start = json_read::expect_start_object(tokens); !start) return std::unexpected(std::move(start.error()));
  ShapeBody shape;
  auto members = json_read::for_each_member(tokens, [&](std::string_view name, auto& values) -> json_read::Read<void> {
    // Names match exactly, case included. A repeated member overwrites the earlier one.
    std::optional<std::string>* slot = name == "ErrorCode" ? &shape.error_code
                                       : name == "Message" ? &shape.message
                                                           : nullptr;
    // The value must still be consumed, or the next member would be read from the wrong place.
    if (!slot) return forgix::json::skip_value(values);
    auto value = json_read::string_or_null(values);
    if (!value) return std::unexpected(std::move(value.error()));
    *slot = std::move(*value);
    return {};
  });
  if (!members) return std::unexpected(std::move(members.error()));
  if (auto end = json_read::expect_end_of_document(tokens); !end) return std::unexpected(std::move(end.error()));
  return shape;
}

}  // namespace qiz::sdk::yrs::describe_mount_targets
