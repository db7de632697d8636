#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error/error.hpp"
#include "sdk/qiz-forgix-types/env.hpp"
#include "sdk/qiz-sdk-yrs/endpoint_lib/partition.hpp"

namespace qiz::sdk::yrs::endpoint_lib {

// Names the file that replaces the built-in partition table.
inline constexpr std::string_view kCustomPartitionVariable = "FORGIX_CLIENT_SDK_CUSTOM_PARTITION";

// The partition table, loaded once: from the file the environment names,
// else the built-in document. The outcome, a failure included, is kept: a
// failed load is never retried, and every later caller gets its text.
class PartitionLoader {
 public:
  using ReadFile = std::function<kelvo::platform::Result<std::string>(const std::string& path)>;

  PartitionLoader(forgix::types::Env env, ReadFile read_file)
      : env_(std::move(env)), read_file_(std::move(read_file)) {}

  // The process's loader: its environment and its file system.
  static PartitionLoader& process();

  // The shared table; the first call loads it, concurrent first callers
  // wait for that one load.
  kelvo::platform::Result<std::shared_ptr<const PartitionResolver>> get();

 private:
  kelvo::platform::Result<std::shared_ptr<const PartitionResolver>> load() const;

  forgix::types::Env env_;
  ReadFile read_file_;
  std::once_flag once_;
  std::optional<kelvo::platform::Result<std::shared_ptr<const PartitionResolver>>> outcome_;
};

}  // namespace qiz::sdk::yrs::endpoint_lib
