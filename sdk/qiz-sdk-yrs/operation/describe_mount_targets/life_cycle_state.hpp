#pragma once

#include <string>
#include <string_view>

namespace qiz::sdk::yrs::describe_mount_targets {

// A state text the client does not know, kept as received.
struct UnknownVariantValue {
  std::string text;
  friend bool operator==(const UnknownVariantValue&, const UnknownVariantValue&) = default;
};

// Where a mount target is in its life. The service may add states, so the
// set is open: any other text is kept in Unknown.
class LifeCycleState {
 public:
  enum class Kind { Available, Creating, Deleted, Deleting, Error, Updating, Unknown };

  // Exact, case-sensitive: "available" is Available, "Available" is Unknown.
  static LifeCycleState from_wire(std::string_view text);
  static LifeCycleState unknown(std::string text) { return LifeCycleState(Kind::Unknown, std::move(text)); }

  Kind kind() const { return kind_; }
  // The received text of an Unknown state, else nullptr.
  const UnknownVariantValue* unknown_value() const { return kind_ == Kind::Unknown ? &unknown_ : nullptr; }

  friend bool operator==(const LifeCycleState&, const LifeCycleState&) = default;

 private:
  LifeCycleState(Kind kind, std::string unknown) : kind_(kind), unknown_{std::move(unknown)} {}

  Kind kind_;
  UnknownVariantValue unknown_;
};

// Available, or Unknown(UnknownVariantValue("..")).
std::string debug_text(const LifeCycleState& state);

}  // namespace qiz::sdk::yrs::describe_mount_targets
