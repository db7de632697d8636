#include "shim/state/vm_pid.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shim/state/pidfd.hpp"

namespace kelvo::shim::state {

namespace {

using platform::Error;
using platform::Result;

// Reads the document's events into a PersistedVmPid, skipping unknown members
// whatever they hold, and stops at the first thing the record cannot be.
class VmPidReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // What the document gave; `parsed` is what the parser returned.
  Result<PersistedVmPid> result(bool parsed) && {
    if (!parsed || !pid_ || !inode_id_) return std::unexpected(Error(error_.value_or("not a PersistedVmPid")));
    return PersistedVmPid{*pid_, *inode_id_};
  }

  // nlohmann::json_sax
  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  // Only integers written with a minus come here, "-0" (as 0) among them.
  bool number_integer(number_integer_t value) override {
    return scalar(value == 0 ? std::string("the negative integer -0") : fmt::format("the negative integer {}", value));
  }
  bool number_unsigned(number_unsigned_t value) override { return number(value); }
  bool number_float(number_float_t, const string_t& text) override {
    return scalar(fmt::format("the number {} (not an unsigned integer)", text));
  }
  bool string(string_t&) override { return scalar("a string"); }
  bool binary(binary_t&) override { return scalar("binary data"); }
  bool start_object(std::size_t) override { return open(Shape::Object, "an object"); }
  bool start_array(std::size_t) override { return open(Shape::Array, "an array"); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    member_ = name == "pid" ? Field::Pid : name == "inode_id" ? Field::InodeId : Field::Other;
    if ((member_ == Field::Pid && pid_) || (member_ == Field::InodeId && inode_id_)) {
      return fail(fmt::format("duplicate field {}", name));
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view text = error.what();
    if (const auto tag_end = text.find("] "); text.starts_with('[') && tag_end != text.npos) {
      text.remove_prefix(tag_end + 2);
    }
    return fail(std::string(text));
  }

 private:
  enum class Shape { Object, Array };
  enum class Field { Pid, InodeId, Other };

  static std::string_view field_name(Field field) { return field == Field::Pid ? "pid" : "inode_id"; }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // Which field the value now starting at depth 1 fills, or nullopt after a failure.
  std::optional<Field> next_field() {
    if (shape_ == Shape::Object) return member_;
    const std::size_t index = elements_++;
    if (index >= 2) {
      fail("invalid length: expected an array of 2 elements [pid, inode_id]");
      return std::nullopt;
    }
    return index == 0 ? Field::Pid : Field::InodeId;
  }

  bool scalar(std::string_view found) {
    if (depth_ == 0) return fail(fmt::format("expected an object or an array, found {}", found));
    if (depth_ > 1) return true;
    const auto field = next_field();
    if (!field) return false;
    if (*field == Field::Other) return true;
    return fail(fmt::format("invalid type for {}: {}, expected an unsigned integer", field_name(*field), found));
  }

  bool number(std::uint64_t value) {
    if (depth_ != 1) return scalar("a number");
    const auto field = next_field();
    if (!field) return false;
    if (*field == Field::Pid) {
      if (value > std::numeric_limits<std::uint32_t>::max()) return fail(fmt::format("pid out of range: {}", value));
      pid_ = static_cast<std::uint32_t>(value);
    } else if (*field == Field::InodeId) {
      inode_id_ = value;
    }
    return true;
  }

  bool open(Shape shape, std::string_view found) {
    if (depth_ == 0) {
      shape_ = shape;
    } else if (depth_ == 1) {
      const auto field = next_field();
      if (!field) return false;
      if (*field != Field::Other) {
        return fail(fmt::format("invalid type for {}: {}, expected an unsigned integer", field_name(*field), found));
      }
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (--depth_ != 0) return true;
    if (shape_ == Shape::Array && elements_ < 2) {
      return fail(fmt::format("invalid length {}: expected an array of 2 elements [pid, inode_id]", elements_));
    }
    if (!pid_) return fail("missing field pid");
    if (!inode_id_) return fail("missing field inode_id");
    return true;
  }

  Shape shape_ = Shape::Object;
  int depth_ = 0;
  Field member_ = Field::Other;
  std::size_t elements_ = 0;
  std::optional<std::uint32_t> pid_;
  std::optional<std::uint64_t> inode_id_;
  std::optional<std::string> error_;
};

}  // namespace

std::string format_persisted_vm_pid(const PersistedVmPid& record) {
  return fmt::format(R"({{"pid":{},"inode_id":{}}})", record.pid, record.inode_id);
}

Result<PersistedVmPid> parse_persisted_vm_pid(std::string_view text) {
  VmPidReader reader;
  const bool parsed = nlohmann::json::sax_parse(text, &reader);
  return std::move(reader).result(parsed);
}

Result<std::optional<PersistedVmPid>> persisted_vm_pid_of(std::uint32_t pid) {
  auto pidfd = open_pidfd(pid);
  if (!pidfd) return std::unexpected(std::move(pidfd.error()).with_context("open pidfd for VM process"));
  if (!*pidfd) return std::nullopt;
  auto inode_id = pidfd_inode_id((*pidfd)->get());
  if (!inode_id) return std::unexpected(std::move(inode_id.error()).with_context("read VM process pidfs inode id"));
  return PersistedVmPid{pid, *inode_id};
}

}  // namespace kelvo::shim::state
