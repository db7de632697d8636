/*
 * Converts the record that identifies the VM process between its struct, its JSON text and a live
 * process. The parser accepts an object or an array and hands the two values of either shape to
 * one shared reader, so type and range checks are the same for both. Text written by the formatter
 * reads back through the parser to an equal record. For a live process, the inode number is read
 * from a pidfd and paired with the pid. Failures are returned as Result errors that name the field
 * or the step.
 */
#include "shim/state/vm_pid.hpp"

#include <limits>

#include <fmt/format.h>

#include "platform/json/strict.hpp"
#include "shim/state/pidfd.hpp"

namespace kelvo::shim::state {

namespace {

using platform::Error;
using platform::Result;
using platform::json::Json;

constexpr std::string_view kPid = "pid";
constexpr std::string_view kInodeId = "inode_id";

// What a value is, for an error that names what was found instead of a number.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    // Only integers written with a minus are signed, "-0" (as 0) among them.
    case Json::value_t::number_integer:
      // The stored value is 0, and printing it would give "0", which looks like a valid number.
      // The sign is therefore spelled out.
      return value.get<std::int64_t>() == 0 ? "the negative integer -0"
                                              : fmt::format("the negative integer {}", value.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("the number {} (not an unsigned integer)", value.dump());
    case Json::value_t::string:
      return "a string";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    default:
      return "binary data";
  }
}

Result<std::uint64_t> read_unsigned(std::string_view field, const Json& value) {
  // The test is on how the number was written, not on its value: 5 passes, while 5.0 is a float
  // and -5 is signed, so both fail.
  if (!value.is_number_unsigned()) {
    return std::unexpected(
        Error(fmt::format("invalid type for {}: {}, expected an unsigned integer", field, describe(value))));
  }
  return value.get<std::uint64_t>();
}

Result<PersistedVmPid> read_record(const Json& pid_value, const Json& inode_id_value) {
  auto pid = read_unsigned(kPid, pid_value);
  if (!pid) return std::unexpected(std::move(pid.error()));
  // This has to come before the narrowing cast below, which would wrap: 4294967296 would become
  // pid 0.
  if (*pid > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Error(fmt::format("pid out of range: {}", *pid)));
  }
  auto inode_id = read_unsigned(kInodeId, inode_id_value);
  if (!inode_id) return std::unexpected(std::move(inode_id.error()));
  return PersistedVmPid{static_cast<std::uint32_t>(*pid), *inode_id};
}

// The pointer refers into `object`, so it is valid only while that document lives. A member
// holding null is found here and fails later in read_unsigned as "null", not as a missing field.
Result<const Json*> member(const Json& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end()) return std::unexpected(Error(fmt::format("missing field {}", name)));
  return &*found;
}

}  // namespace

std::string format_persisted_vm_pid(const PersistedVmPid& record) {
  // The doubled braces are fmt's escapes for literal ones. Both values are integers, so nothing
  // needs JSON quoting.
  return fmt::format(R"({{"pid":{},"inode_id":{}}})", record.pid, record.inode_id);
}

Result<PersistedVmPid> parse_persisted_vm_pid(std::string_view text) {
  // Unknown members are skipped whatever they hold, repeats included.
  auto parsed = platform::json::parse_noting_repeats(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Json& document = parsed->document;
  if (document.is_array()) {
    // Array elements are told apart by position alone, so an extra one is refused, unlike an
    // unknown object member.
    if (document.size() != 2) {
      return std::unexpected(Error(
          fmt::format("invalid length {}: expected an array of 2 elements [pid, inode_id]", document.size())));
    }
    return read_record(document[0], document[1]);
  }
  if (!document.is_object()) {
    return std::unexpected(Error(fmt::format("expected an object or an array, found {}", describe(document))));
  }
  for (const auto& repeat : parsed->repeated) {
    // An empty parent pointer means a top-level member: a repeated /pid is refused, while a
    // repeated /extra/pid is let through.
    if (repeat.parent_pointer().empty() && (repeat.back() == kPid || repeat.back() == kInodeId)) {
      return std::unexpected(Error(fmt::format("duplicate field {}", repeat.back())));
    }
  }
  auto pid = member(document, kPid);
  if (!pid) return std::unexpected(std::move(pid.error()));
  auto inode_id = member(document, kInodeId);
  if (!inode_id) return std::unexpected(std::move(inode_id.error()));
  return read_record(**pid, **inode_id);
}

Result<std::optional<PersistedVmPid>> persisted_vm_pid_of(std::uint32_t pid) {
  auto pidfd = open_pidfd(pid);
  if (!pidfd) return std::unexpected(std::move(pidfd.error()).with_context("open pidfd for VM process"));
  // There are two layers here: a failed Result is an error, while a successful one holding nothing
  // means the process is gone, which is a normal answer.
  if (!*pidfd) return std::nullopt;
  // The inode number comes from the descriptor opened above, not from a second look-up by pid, so
  // both fields describe one process even if it exits in between.
  auto inode_id = pidfd_inode_id((*pidfd)->get());
  if (!inode_id) return std::unexpected(std::move(inode_id.error()).with_context("read VM process pidfs inode id"));
  return PersistedVmPid{pid, *inode_id};
}

}  // namespace kelvo::shim::state
