#pragma once

#include <optional>
#include <string>
#include <string_view>

// SELinux context strings "user:role:type:level", where the level (the MCS
// part) may itself hold ':'.
namespace kelvo::shim::selinux_mcs {

struct SplitLabel {
  // Everything before the third ':'.
  std::string_view prefix;
  // Everything after it; may be empty.
  std::string_view level;
};

// The label split at its third ':'; nullopt when it has fewer than three.
std::optional<SplitLabel> split_selinux_label(std::string_view label);

// Whether a level may be learned: ASCII letters, digits and ",-.:_" only.
// Anything else could smuggle more than a level into the guest's labels.
bool is_acceptable_mcs_level(std::string_view level);

// `label` with its level replaced by `level`; nullopt when it does not split.
std::optional<std::string> with_mcs_level(std::string_view label, std::string_view level);

// A mount option "context=", "fscontext=", "defcontext=" or "rootcontext="
// (optionally double-quoted) with its context's level replaced by `level`;
// nullopt for any other option or a context that does not split.
std::optional<std::string> relabel_context_option(std::string_view option, std::string_view level);

}  // namespace kelvo::shim::selinux_mcs
