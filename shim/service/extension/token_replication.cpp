#include "shim/service/extension/token_replication.hpp"

#include <optional>

#include <fmt/format.h>

#include "shared-types/path_components.hpp"
#include "shim/mount_sync/sync_pass.hpp"

namespace kelvo::shim::service::extension {

namespace {

using mount_sync::SyncEntry;
using platform::Awaitable;
using platform::Error;
using platform::Result;

// The guest writer confined to one token directory. The kubelet's own links
// there are relative and only descend (the token to "..data/<name>",
// "..data" to its dated directory); a link that may climb could make a later
// write in the guest land outside the directory.
class TokenDirWriter final : public mount_sync::EntrySink {
 public:
  TokenDirWriter(std::shared_ptr<mount_sync::EntrySink> writer, std::string token_dir)
      : writer_(std::move(writer)), token_dir_(shared_types::normalized_path(token_dir)) {}

  Awaitable<Result<void>> apply(const SyncEntry& entry) override {
    if (auto refused = refusal(entry)) co_return std::unexpected(Error(std::move(*refused)));
    co_return co_await writer_->apply(entry);
  }

 private:
  std::optional<std::string> refusal(const SyncEntry& entry) const {
    const auto* link = std::get_if<SyncEntry::Symlink>(&entry.value);
    if (shared_types::normalized_path(entry.path()) == token_dir_) {
      if (link != nullptr) return fmt::format("a link to {}, not a directory", link->target);
      if (!entry.is_dir()) return std::string("not a directory");
      return std::nullopt;
    }
    if (link != nullptr && (link->target.starts_with('/') || shared_types::has_parent_dir_component(link->target))) {
      return fmt::format("link {} -> {} may lead out of the directory", link->path, link->target);
    }
    return std::nullopt;
  }

  std::shared_ptr<mount_sync::EntrySink> writer_;
  std::string token_dir_;
};

}  // namespace

Awaitable<Result<void>> replicate_token_dir(std::shared_ptr<mount_sync::EntrySink> writer,
                                            std::shared_ptr<platform::fs::RootedDir> pod_root, std::string token_dir,
                                            platform::async::BlockingPool& pool) {
  auto confined = std::make_shared<TokenDirWriter>(std::move(writer), token_dir);
  auto outcome = co_await mount_sync::sync_pass(std::move(confined), token_dir, std::move(pod_root), pool);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()).with_context(std::move(token_dir)));
  if (outcome->partial_error) co_return std::unexpected(std::move(*outcome->partial_error).with_context(token_dir));
  co_return Result<void>{};
}

}  // namespace kelvo::shim::service::extension
