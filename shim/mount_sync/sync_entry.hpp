#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"

namespace kelvo::shim::mount_sync {

// One host file-system entry to reproduce in the guest. Paths are the host's
// absolute paths; modes are the permission bits of st_mode (0o7777).
// What a copied directory or file keeps of its host status.
struct EntryAttributes {
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

struct SyncEntry {
  struct Dir {
    std::string path;
    EntryAttributes attributes;
  };
  struct File {
    std::string path;
    std::string content;
    EntryAttributes attributes;
  };
  // The link's target exactly as stored; never followed.
  struct Symlink {
    std::string path;
    std::string target;
  };
  // An entry the host no longer has.
  struct Remove {
    std::string path;
  };

  std::variant<Dir, File, Symlink, Remove> value;

  const std::string& path() const;
  bool is_dir() const { return std::holds_alternative<Dir>(value); }
};

// `entry` with its path moved from under `source` to under `target`
// (compared component by component); everything else copied unchanged.
platform::Result<SyncEntry> rewrite_entry_path(const SyncEntry& entry, std::string_view source, std::string_view target);

// The guest writer that receives entries one at a time: each apply completes
// once the guest holds the entry (or, for Remove, no longer holds it). A
// caller never applies concurrently.
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  virtual platform::Awaitable<platform::Result<void>> apply(const SyncEntry& entry) = 0;
};

}  // namespace kelvo::shim::mount_sync
