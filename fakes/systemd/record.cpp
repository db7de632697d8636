/*
 * Turns the body of a D-Bus method call into one line of JSON. record_line collects the arguments
 * with read_value, which peeks at the next type and either reads a basic value or descends through
 * read_items, so the two recurse as deep as the message nests. What they share is the message's
 * read position, so each successful read must consume exactly one complete value. The collected
 * arguments are then laid out under named keys.
 */
#include "fakes/systemd/record.hpp"

#include <cstdint>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/recording/recorder.hpp"

namespace kelvo::fakes::systemd {

namespace {

using Json = nlohmann::ordered_json;

platform::Error bus_failure(std::string_view what, int result) {
  return platform::Error::os(-result).with_context(std::string(what));
}

// sd-bus writes through an untyped pointer, so T must be the C type that it uses for `type`; a
// wrong size would overwrite or leave part of value.
template <class T>
platform::Result<Json> read_basic(sd_bus_message* message, char type) {
  T value{};
  if (const int r = sd_bus_message_read_basic(message, type, &value); r < 0) {
    return std::unexpected(bus_failure(fmt::format("read {}", type), r));
  }
  if constexpr (std::is_same_v<T, const char*>) {
    // The characters belong to the message, so they are copied into the JSON value.
    return Json(std::string(value));
  } else {
    return Json(value);
  }
}

// Declared ahead because read_items and read_value call each other.
platform::Result<Json> read_value(sd_bus_message* message);

// The items of the container that comes next, as a JSON array.
platform::Result<Json> read_items(sd_bus_message* message, char type, const std::string& contents) {
  // For an array of unsigned integers, "au", type is 'a' and contents is "u".
  int r = sd_bus_message_enter_container(message, type, contents.c_str());
  if (r < 0) return std::unexpected(bus_failure(fmt::format("enter {}{}", type, contents), r));
  Json items = Json::array();
  // The 0 asks about the end of the current container, where record_line's 1 asks about the whole
  // message. An empty array is at its end at once and gives [].
  while ((r = sd_bus_message_at_end(message, 0)) == 0) {
    auto item = read_value(message);
    if (!item) return item;
    items.push_back(std::move(*item));
  }
  if (r < 0) return std::unexpected(bus_failure("read container", r));
  if (r = sd_bus_message_exit_container(message); r < 0) return std::unexpected(bus_failure("leave container", r));
  return items;
}

platform::Result<Json> read_value(sd_bus_message* message) {
  char type = 0;
  const char* raw_contents = nullptr;
  // Zero means that nothing is left to read, which is an error here because a value was asked for.
  if (const int r = sd_bus_message_peek_type(message, &type, &raw_contents); r <= 0) {
    return std::unexpected(r < 0 ? bus_failure("peek", r) : platform::Error("message ends early"));
  }
  const std::string contents = raw_contents != nullptr ? raw_contents : "";
  switch (type) {
    case SD_BUS_TYPE_ARRAY:
    case SD_BUS_TYPE_STRUCT:
    case SD_BUS_TYPE_DICT_ENTRY:
      return read_items(message, type, contents);
    case SD_BUS_TYPE_VARIANT: {
      auto inner = read_items(message, type, contents);
      if (!inner) return inner;
      // A variant holds exactly one value, so the array from read_items has one element: an "au"
      // of 7 and 8 becomes {"type":"au","value":[7,8]}.
      return Json{{"type", contents}, {"value", std::move(inner->at(0))}};
    }
    case SD_BUS_TYPE_BOOLEAN: {
      // sd-bus stores a boolean in an int, so it is read as one and converted; otherwise the
      // record would show 1 instead of true.
      auto value = read_basic<int>(message, type);
      if (!value) return value;
      return Json(value->get<int>() != 0);
    }
    case SD_BUS_TYPE_BYTE:
      return read_basic<std::uint8_t>(message, type);
    case SD_BUS_TYPE_INT16:
      return read_basic<std::int16_t>(message, type);
    case SD_BUS_TYPE_UINT16:
      return read_basic<std::uint16_t>(message, type);
    case SD_BUS_TYPE_INT32:
      return read_basic<std::int32_t>(message, type);
    case SD_BUS_TYPE_UINT32:
      return read_basic<std::uint32_t>(message, type);
    case SD_BUS_TYPE_INT64:
      return read_basic<std::int64_t>(message, type);
    case SD_BUS_TYPE_UINT64:
      return read_basic<std::uint64_t>(message, type);
    case SD_BUS_TYPE_DOUBLE:
      return read_basic<double>(message, type);
    case SD_BUS_TYPE_STRING:
    case SD_BUS_TYPE_OBJECT_PATH:
    case SD_BUS_TYPE_SIGNATURE:
      return read_basic<const char*>(message, type);
    default:
      // Types such as file descriptors end up here; the error fails the whole record_line, and
      // Manager then answers InvalidArgs.
      return std::unexpected(platform::Error(fmt::format("unsupported D-Bus type {}", type)));
  }
}

// [[name, {"type":..,"value":..}], ...] as [{"name":..,"type":..,"value":..}, ...].
Json named_properties(const Json& pairs) {
  Json properties = Json::array();
  for (const auto& pair : pairs) {
    properties.push_back({{"name", pair.at(0)}, {"type", pair.at(1).at("type")}, {"value", pair.at(1).at("value")}});
  }
  return properties;
}

}  // namespace

platform::Result<std::string> record_line(sd_bus_message* call) {
  Json arguments = Json::array();
  while (sd_bus_message_at_end(call, 1) == 0) {
    auto argument = read_value(call);
    if (!argument) return std::unexpected(std::move(argument.error()));
    arguments.push_back(std::move(*argument));
  }
  const std::string_view member = sd_bus_message_get_member(call);
  Json line;
  // The ordered JSON type keeps insertion order, so the order of these assignments is the order of
  // the keys in the line.
  line["member"] = member;
  // Both methods in the Manager's table begin with two strings, so positions 0 and 1 exist for
  // either; 2 and 3 exist only for StartTransientUnit.
  line["name"] = arguments.at(0);
  line["mode"] = arguments.at(1);
  if (member == "StartTransientUnit") {
    line["properties"] = named_properties(arguments.at(2));
    line["aux"] = arguments.at(3);
  }
  return json_line(line);
}

}  // namespace kelvo::fakes::systemd
