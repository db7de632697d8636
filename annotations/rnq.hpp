#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

// The JSON records of RNQ's pod annotations. Each annotation is one JSON
// array of records; a record is an object (unknown members ignored, a
// member given twice refused) or an array of its two fields in order.
namespace kelvo::annotations {

struct HostEntryJson {
  std::string ip;
  std::vector<std::string> hostnames;
  bool operator==(const HostEntryJson&) const = default;
};

struct TaskVolumeEntry {
  std::string name;
  std::string guest_path;
  bool operator==(const TaskVolumeEntry&) const = default;
};

platform::Result<std::vector<HostEntryJson>> parse_host_entries(std::string_view json);
platform::Result<std::vector<TaskVolumeEntry>> parse_task_volumes(std::string_view json);

}  // namespace kelvo::annotations
