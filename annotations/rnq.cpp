/*
 * Parses the JSON arrays held in the RNQ annotations into typed records. Both public parsers
 * supply a small reader and two field names to one shared routine, which checks the outer array,
 * brings each element to object form and hands it to the reader. The first error at any stage is
 * returned and the records read so far are dropped.
 */
#include "annotations/rnq.hpp"

#include <fmt/format.h>

#include "platform/json/fields.hpp"
#include "platform/json/strict.hpp"

namespace kelvo::annotations {

namespace {

using platform::Error;
using platform::Result;
using platform::json::Json;

// The annotations are small; a larger value is not one of them.
const platform::json::Limits kAnnotationLimits(1024 * 1024, 16);

// The record as an object: the two-element array form named by its fields.
Result<Json> record_object(const Json& element, std::string_view record, std::string_view first,
                           std::string_view second) {
  // An object passes through unchecked; missing or mistyped fields are left for the reader to
  // report.
  if (element.is_object()) return element;
  if (!element.is_array()) return std::unexpected(Error(fmt::format("invalid type: expected struct {}", record)));
  if (element.size() != 2) {
    return std::unexpected(
        Error(fmt::format("invalid length {}, expected struct {} with 2 elements", element.size(), record)));
  }
  Json object = Json::object();
  object[std::string(first)] = element[0];
  object[std::string(second)] = element[1];
  return object;
}

// The names in first and second must be those the reader asks for, in the order of the array form.
// If they differ, objects still parse but arrays fail. An empty array gives an empty vector, not
// an error.
template <class Record, class Read>
Result<std::vector<Record>> parse_records(std::string_view text, std::string_view record, std::string_view first,
                                          std::string_view second, Read read) {
  auto document = platform::json::parse_strict(text, kAnnotationLimits);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!document->is_array()) {
    return std::unexpected(Error(fmt::format("invalid type: expected a sequence of {}", record)));
  }
  std::vector<Record> records;
  for (const Json& element : *document) {
    auto object = record_object(element, record, first, second);
    if (!object) return std::unexpected(std::move(object.error()));
    auto read_one = read(*object);
    if (!read_one) return std::unexpected(std::move(read_one.error()));
    records.push_back(std::move(*read_one));
  }
  return records;
}

}  // namespace

Result<std::vector<HostEntryJson>> parse_host_entries(std::string_view json) {
  auto read = [](const Json& object) -> Result<HostEntryJson> {
    auto ip = platform::json::required_string(object, "ip");
    if (!ip) return std::unexpected(std::move(ip.error()));
    auto hostnames = platform::json::required_strings(object, "hostnames");
    if (!hostnames) return std::unexpected(std::move(hostnames.error()));
    return HostEntryJson{std::move(*ip), std::move(*hostnames)};
  };
  return parse_records<HostEntryJson>(json, "HostEntryJson", "ip", "hostnames", read);
}

// Works as parse_host_entries does, but both fields are plain strings, so swapping the two names
// below would silently exchange them in the array form.
Result<std::vector<TaskVolumeEntry>> parse_task_volumes(std::string_view json) {
  auto read = [](const Json& object) -> Result<TaskVolumeEntry> {
    auto name = platform::json::required_string(object, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto guest_path = platform::json::required_string(object, "guest_path");
    if (!guest_path) return std::unexpected(std::move(guest_path.error()));
    return TaskVolumeEntry{std::move(*name), std::move(*guest_path)};
  };
  return parse_records<TaskVolumeEntry>(json, "TaskVolumeEntry", "name", "guest_path", read);
}

}  // namespace kelvo::annotations
