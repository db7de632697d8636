/*
 * Holds one MCS level, learned from the first spec that carries an acceptable one and written into
 * the labels of later specs. The spec it is learned from stays unchanged, and one that yields no
 * level leaves the next to try.
 */
#include "shim/selinux_mcs/mcs_level.hpp"

#include "shim/selinux_mcs/selinux_label.hpp"

namespace kelvo::shim::selinux_mcs {

namespace {

// The non-empty level of `label`, if it splits.
std::optional<std::string_view> label_level(const std::string* label) {
  if (label == nullptr) return std::nullopt;
  const auto split = split_selinux_label(*label);
  if (!split || split->level.empty()) return std::nullopt;
  return split->level;
}

// The process label's level, else the mount label's. A process level that is
// refused is not replaced by the mount label's.
std::optional<std::string> learnable_level(const oci::Spec& spec) {
  const auto* process_label = spec.process && spec.process->selinux_label ? &*spec.process->selinux_label : nullptr;
  const auto* mount_label =
      spec.linux_config && spec.linux_config->mount_label ? &*spec.linux_config->mount_label : nullptr;
  auto candidate = label_level(process_label);
  if (!candidate) candidate = label_level(mount_label);
  if (!candidate || !is_acceptable_mcs_level(*candidate)) return std::nullopt;
  // Copied, because the candidate is a view into the spec's own label and the level must outlive
  // that spec.
  return std::string(*candidate);
}

void relabel(std::optional<std::string>& label, std::string_view level) {
  if (!label) return;
  // A label for which no new one can be made stays as it is.
  if (auto relabelled = with_mcs_level(*label, level)) label = std::move(*relabelled);
}

void apply_level(oci::Spec& spec, std::string_view level) {
  if (spec.process) relabel(spec.process->selinux_label, level);
  if (spec.linux_config) relabel(spec.linux_config->mount_label, level);
  if (!spec.mounts) return;
  for (auto& mount : *spec.mounts) {
    if (!mount.options) continue;
    for (auto& option : *mount.options) {
      if (auto relabelled = relabel_context_option(option, level)) option = std::move(*relabelled);
    }
  }
}

}  // namespace

platform::Awaitable<void> McsLevel::apply(oci::Spec& spec) {
  // Held to the end, so two specs applied at once cannot both find the level unset and learn
  // different ones.
  auto level = co_await level_.lock();
  if (*level) {
    apply_level(spec, **level);
  } else {
    *level = learnable_level(spec);
  }
}

platform::Awaitable<std::string> McsLevel::current() {
  auto level = co_await level_.lock();
  // Empty as long as no level has been learned.
  co_return level->value_or("");
}

}  // namespace kelvo::shim::selinux_mcs
