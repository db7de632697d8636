#pragma once

#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "platform/log/span.hpp"
#include "sdk/qiz-forgix-types/env.hpp"
#include "sdk/qiz-runtime/env_config/profile_file.hpp"
#include "sdk/qiz-runtime/fs_util/fs.hpp"

namespace qiz::runtime::env_config {

// Where one profile file comes from.
struct ProfileFileSource {
  // The standard file of a kind: its override variable's path, else "~/.qiz/...".
  struct Default {
    ProfileFileKind kind;
  };
  // An explicit file, read as named; failing to read it fails the load.
  struct FilePath {
    ProfileFileKind kind;
    std::string path;
  };
  // Literal text, which may hold secrets: its debug form hides it.
  struct FileContents {
    ProfileFileKind kind;
    std::string contents;
  };

  std::variant<Default, FilePath, FileContents> source;

  friend std::string debug_text(const ProfileFileSource& source);
};

// The standard config file, then the standard credentials file.
std::vector<ProfileFileSource> default_profile_sources();

// An explicit profile file that could not be read.
struct CouldNotReadConfigFile {
  std::string path;
  kelvo::platform::Error cause;

  std::string to_string() const { return cause.to_string(); }
  friend std::string debug_text(const CouldNotReadConfigFile& error);
};

// The loaded files, in the order of their sources, and the selected profile.
struct ProfileSource {
  std::vector<LoadedProfileFile> files;
  std::string profile;
};

// Reads every source. Standard files that are missing or unreadable count as
// empty with a log record; only an explicit file fails the load. Records go
// into `span`, each file's into a span of its own inside it.
kelvo::platform::Awaitable<std::expected<ProfileSource, CouldNotReadConfigFile>> load_profile_source(
    const fs_util::Fs& fs, const forgix::types::Env& env, std::span<const ProfileFileSource> sources,
    kelvo::platform::log::Span span);

}  // namespace qiz::runtime::env_config
