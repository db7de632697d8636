/*
 * Validates network annotation values without changing them. Flags are compared with two exact
 * words, and a refusal quotes the value and the full key. Interface names pass through length,
 * reserved-name and character checks in that order, and the first failure decides the reason.
 */
#include "annotations/network.hpp"

#include <fmt/format.h>

#include "annotations/keys.hpp"
#include "shared-types/quoted.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::annotations {

namespace {

// The kernel's interface-name size (IFNAMSIZ) less its terminating zero.
constexpr std::size_t kMaxInterfaceName = 15;

// Covers the C0 controls, DEL and the C1 controls. It needs decoded code points: bytes 0x80 to
// 0x9F also occur inside ordinary UTF-8 letters.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

platform::Result<bool> parse_bool_annotation(std::string_view name, std::optional<std::string_view> value) {
  if (!value) return false;
  if (*value == "true") return true;
  if (*value == "false") return false;
  return std::unexpected(platform::Error(fmt::format("invalid {} annotation {}, expected \"true\" or \"false\"",
                                                     annotations::annotation_key(name),
                                                     shared_types::quoted(*value))));
}

platform::Result<bool> parse_network_isolated(std::optional<std::string_view> value) {
  return parse_bool_annotation("network-isolated", value);
}

std::string InterfaceNameError::to_string() const {
  return fmt::format("invalid interface name {}: {}", shared_types::quoted(name), reason);
}

std::optional<InterfaceNameError> validate_interface_name(std::string_view name) {
  // The name is copied, but the reason stays a view, so pass string literals only.
  auto refuse = [&](std::string_view reason) { return InterfaceNameError{std::string(name), reason}; };
  // Counts bytes, not characters, as the kernel's buffer does.
  if (name.size() > kMaxInterfaceName) return refuse("longer than IFNAMSIZ - 1 (15) bytes");
  if (name == "." || name == "..") return refuse("reserved path component");
  for (std::string_view rest = name; !rest.empty();) {
    const auto c = shared_types::decode_utf8(rest);
    rest.remove_prefix(c.size);
    // An undecodable sequence is stepped over by its size and does not end the scan, so a later
    // '/' is still found.
    if (!c.valid) continue;  // only the characters below are refused
    if (c.code_point == '/' || c.code_point == ':' || shared_types::is_white_space(c.code_point) ||
        is_control(c.code_point)) {
      return refuse("contains '/', ':', whitespace, or a control character");
    }
  }
  return std::nullopt;
}

}  // namespace kelvo::annotations
