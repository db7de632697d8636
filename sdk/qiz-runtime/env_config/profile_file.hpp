#pragma once

#include <optional>
#include <string>

namespace qiz::runtime::env_config {

// The kind decides which section headers a file may hold.
enum class ProfileFileKind { Config, Credentials };

// One loaded file, in load order.
struct LoadedProfileFile {
  ProfileFileKind kind;
  std::optional<std::string> path;  // none for a file given as contents
  std::string contents;
};

}  // namespace qiz::runtime::env_config
