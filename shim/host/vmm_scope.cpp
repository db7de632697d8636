/*
 * Places a sandbox's VM monitor process in a transient systemd scope under its pod's slice, and
 * stops that scope again. Control in start runs from the parent path through kubepods_slice, which
 * yields a slice name or ends the attempt, to a pool job that calls start_transient_unit. The unit
 * name start returns is what stop takes. Both go through run_job, and no failure reaches the
 * caller as an error.
 */
#include "shim/host/vmm_scope.hpp"

#include <exception>
#include <ranges>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "shared-types/quoted.hpp"
#include "shim/host/systemd_manager.hpp"

namespace kelvo::shim::host {

namespace {

namespace log = platform::log;
using platform::Awaitable;
using platform::Result;

constexpr std::string_view kVmmScopeLogTarget = "kelvo_sandbox_shim::vmm_scope";

// The slice named by the last segment of `cgroup_parent`, or nothing (the
// reason logged) when that is not a kubepods slice under a plain relative path.
std::optional<std::string> kubepods_slice(std::string_view cgroup_parent) {
  std::string_view trimmed = cgroup_parent;
  while (trimmed.starts_with('/')) trimmed.remove_prefix(1);
  // An empty parent, or one made only of slashes, ends here with no log line.
  if (trimmed.empty()) return std::nullopt;

  bool first = true;
  for (auto piece : trimmed | std::views::split('/')) {
    const std::string_view name(piece.begin(), piece.end());
    if (name.empty()) continue;
    // ".." is refused in any position, "." only as the first segment: "../kubepods.slice" fails
    // although its last segment alone would pass.
    if (name == ".." || (first && name == ".")) {
      log::warn(kVmmScopeLogTarget, "VMM scope: cgroup_parent is not a plain relative path: {}",
                shared_types::quoted(cgroup_parent));
      return std::nullopt;
    }
    first = false;
  }

  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole string is taken.
  // "kubepods.slice/kubepods-burstable.slice" gives "kubepods-burstable.slice"; a trailing slash
  // gives an empty segment, which the suffix test rejects.
  const auto last = trimmed.substr(trimmed.rfind('/') + 1);
  if (!last.ends_with(".slice")) {
    log::info(kVmmScopeLogTarget, "VMM scope: {} is not a systemd slice, leaving the VMM in place",
              shared_types::quoted(cgroup_parent));
    return std::nullopt;
  }
  // The dash matters: "kubepods-burstable.slice" passes, "kubepodsx.slice" does not.
  if (last != "kubepods.slice" && !last.starts_with("kubepods-")) {
    log::info(kVmmScopeLogTarget, "VMM scope: {} is not a kubepods slice, leaving the VMM in place",
              shared_types::quoted(cgroup_parent));
    return std::nullopt;
  }
  return std::string(last);
}

// Runs `job` on the pool. The outer error is a job that threw instead of
// returning its own result.
template <class Job>
Awaitable<Result<Result<void>>> run_job(platform::async::BlockingPool& pool, Job job) {
  // The second Result layer keeps a thrown exception apart from an error the job returned, as
  // start and stop log the two differently.
  auto guarded = [job = std::move(job)]() -> Result<Result<void>> {
    try {
      return job();
    } catch (const std::exception& failure) {
      return std::unexpected(platform::Error(failure.what()));
    }
  };
  co_return co_await pool.run(std::move(guarded));
}

}  // namespace

Awaitable<std::optional<std::string>> start(platform::async::BlockingPool& pool, shared_types::HostPaths paths,
                                            std::optional<std::string> cgroup_parent,
                                            shared_types::SandboxId sandbox_id, std::uint32_t pid) {
  if (!cgroup_parent) co_return std::nullopt;
  auto slice = kubepods_slice(*cgroup_parent);
  if (!slice) co_return std::nullopt;

  const auto unit = fmt::format("kelvo-sandbox-{}.scope", sandbox_id.full());
  // The job owns copies of all it needs, so it does not depend on this coroutine's frame while it
  // runs on a pool thread.
  auto job = [paths = std::move(paths), slice = std::move(*slice), unit, pid] {
    return start_transient_unit(paths, slice, unit, pid);
  };
  const auto outcome = co_await run_job(pool, std::move(job));
  if (!outcome || !*outcome) {
    // The outer error means the job threw or did not run, the inner one that start_transient_unit
    // failed; the inner is read only when the outer is absent.
    const auto error = outcome ? outcome->error() : outcome.error().with_context("systemd scope task");
    log::warn(
        kVmmScopeLogTarget,
        "VMM scope: {} not created ({}); host pod cgroup is unanchored and kubelet may kill the pod on every sync",
        unit, error.to_string());
    co_return std::nullopt;
  }
  log::info(kVmmScopeLogTarget, "VMM scope: created {} for pid {}", unit, pid);
  co_return unit;
}

Awaitable<void> stop(platform::async::BlockingPool& pool, std::string unit) {
  // Copied rather than moved, since the success log below still names the unit.
  auto job = [unit] { return stop_unit(unit); };
  const auto outcome = co_await run_job(pool, std::move(job));
  if (!outcome) {
    log::warn(kVmmScopeLogTarget, "VMM scope: stop task failed: {}", outcome.error().to_string());
  } else if (!*outcome) {
    log::warn(kVmmScopeLogTarget, "VMM scope: {}", outcome->error().to_string());
  } else {
    log::info(kVmmScopeLogTarget, "VMM scope: stopped {}", unit);
  }
}

}  // namespace kelvo::shim::host
