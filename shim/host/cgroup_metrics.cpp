#include "shim/host/cgroup_metrics.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "shared-types/decimal.hpp"
#include "shared-types/unicode.hpp"
#include "shim/host/cgroup_files.hpp"

namespace kelvo::shim::host {

namespace {

namespace v2 = ::io::containerd::cgroups::v2;
using shared_types::white_space_words;

// The "memory.stat" keys that set the MemoryStat field of the same name.
constexpr std::array<std::string_view, 31> kMemoryStatFields = {
    "anon",           "file",          "kernel_stack",       "slab",
    "sock",           "shmem",         "file_mapped",        "file_dirty",
    "file_writeback", "anon_thp",      "inactive_anon",      "active_anon",
    "inactive_file",  "active_file",   "unevictable",        "slab_reclaimable",
    "slab_unreclaimable", "pgfault",   "pgmajfault",         "workingset_refault",
    "workingset_activate", "workingset_nodereclaim", "pgrefill", "pgscan",
    "pgsteal",        "pgactivate",    "pgdeactivate",       "pglazyfree",
    "pglazyfreed",    "thp_fault_alloc", "thp_collapse_alloc"};

std::optional<std::string> read(const std::filesystem::path& dir, std::string_view name) {
  auto content = read_file_in_dir(dir, name);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// Each line's fields, split at "\n" with a trailing "\r" dropped.
void for_each_line(std::string_view content, const std::function<void(const std::vector<std::string_view>&)>& visit) {
  for (auto piece : content | std::views::split('\n')) {
    std::string_view line(piece.begin(), piece.end());
    if (line.ends_with('\r')) line.remove_suffix(1);
    visit(white_space_words(line));
  }
}

std::optional<std::uint64_t> trimmed_counter(const std::optional<std::string>& content) {
  if (!content) return std::nullopt;
  const auto value = shared_types::parse_u64(shared_types::trim_white_space(*content));
  if (!value) return std::nullopt;
  return *value;
}

void fill_cpu(v2::CPUStat& cpu, std::string_view content) {
  const std::array<std::pair<std::string_view, void (v2::CPUStat::*)(std::uint64_t)>, 6> setters = {{
      {"usage_usec", &v2::CPUStat::set_usage_usec},
      {"user_usec", &v2::CPUStat::set_user_usec},
      {"system_usec", &v2::CPUStat::set_system_usec},
      {"nr_periods", &v2::CPUStat::set_nr_periods},
      {"nr_throttled", &v2::CPUStat::set_nr_throttled},
      {"throttled_usec", &v2::CPUStat::set_throttled_usec},
  }};
  for_each_line(content, [&](const std::vector<std::string_view>& fields) {
    if (fields.size() < 2) return;
    const auto value = shared_types::parse_u64(fields[1]);
    if (!value) return;
    for (const auto& [name, set] : setters) {
      if (fields[0] == name) (cpu.*set)(*value);
    }
  });
}

void fill_memory_stat(v2::MemoryStat& memory, std::string_view content) {
  const auto* descriptor = memory.GetDescriptor();
  const auto* reflection = memory.GetReflection();
  for_each_line(content, [&](const std::vector<std::string_view>& fields) {
    if (fields.size() < 2) return;
    if (std::ranges::find(kMemoryStatFields, fields[0]) == kMemoryStatFields.end()) return;
    const auto* field = descriptor->FindFieldByName(std::string(fields[0]));
    reflection->SetUInt64(&memory, field, shared_types::parse_u64(fields[1]).value_or(0));
  });
}

void fill_memory_events(v2::MemoryEvents& events, std::string_view content) {
  for_each_line(content, [&](const std::vector<std::string_view>& fields) {
    if (fields.size() < 2) return;
    const auto value = shared_types::parse_u64(fields[1]).value_or(0);
    if (fields[0] == "oom") events.set_oom(value);
    if (fields[0] == "oom_kill") events.set_oom_kill(value);
  });
}

// "major:minor", both counters.
std::optional<std::pair<std::uint64_t, std::uint64_t>> device_number(std::string_view field) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto major = shared_types::parse_u64(field.substr(0, colon));
  const auto minor = shared_types::parse_u64(field.substr(colon + 1));
  if (!major || !minor) return std::nullopt;
  return std::pair(*major, *minor);
}

void fill_io(v2::IOStat& io, std::string_view content) {
  const std::array<std::pair<std::string_view, void (v2::IOEntry::*)(std::uint64_t)>, 4> setters = {{
      {"rbytes", &v2::IOEntry::set_rbytes},
      {"wbytes", &v2::IOEntry::set_wbytes},
      {"rios", &v2::IOEntry::set_rios},
      {"wios", &v2::IOEntry::set_wios},
  }};
  for_each_line(content, [&](const std::vector<std::string_view>& fields) {
    if (fields.empty()) return;
    const auto device = device_number(fields[0]);
    if (!device) return;
    auto& entry = *io.add_usage();
    entry.set_major(device->first);
    entry.set_minor(device->second);
    for (const auto field : fields | std::views::drop(1)) {
      const auto equals = field.find('=');
      if (equals == std::string_view::npos) continue;
      const auto name = field.substr(0, equals);
      const auto value = shared_types::parse_u64(field.substr(equals + 1)).value_or(0);
      for (const auto& [counter, set] : setters) {
        if (name == counter) (entry.*set)(value);
      }
    }
  });
}

}  // namespace

v2::Metrics read_cgroup_metrics(const std::filesystem::path& dir) {
  v2::Metrics metrics;

  const auto pids_current = read(dir, "pids.current");
  const auto pids_max = read(dir, "pids.max");
  if (pids_current || pids_max) {
    metrics.mutable_pids()->set_current(trimmed_counter(pids_current).value_or(0));
    metrics.mutable_pids()->set_limit(parse_limit_value(pids_max));
  }

  if (const auto cpu = read(dir, "cpu.stat")) fill_cpu(*metrics.mutable_cpu(), *cpu);

  if (const auto usage = trimmed_counter(read(dir, "memory.current"))) {
    auto& memory = *metrics.mutable_memory();
    memory.set_usage(*usage);
    memory.set_usage_limit(parse_limit_value(read(dir, "memory.max")));
    memory.set_swap_limit(parse_limit_value(read(dir, "memory.swap.max")));
    if (const auto stat = read(dir, "memory.stat")) fill_memory_stat(memory, *stat);
  }

  if (const auto io = read(dir, "io.stat")) {
    v2::IOStat stat;
    fill_io(stat, *io);
    if (stat.usage_size() > 0) *metrics.mutable_io() = std::move(stat);
  }

  if (const auto events = read(dir, "memory.events")) fill_memory_events(*metrics.mutable_memory_events(), *events);
  return metrics;
}

}  // namespace kelvo::shim::host
