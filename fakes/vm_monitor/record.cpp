#include "fakes/vm_monitor/record.hpp"

#include "fakes/recording/recorder.hpp"

namespace kelvo::fakes::vm_monitor {

platform::Result<void> append_record(const nlohmann::ordered_json& line) {
  return fakes::append_record(kRecordEnv, line);
}

std::vector<nlohmann::json> read_records(const std::filesystem::path& path) { return fakes::read_records(path); }

}  // namespace kelvo::fakes::vm_monitor
