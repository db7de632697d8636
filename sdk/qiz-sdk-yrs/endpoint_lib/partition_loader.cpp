/*
 * Loads the partition table on the first get() and keeps the outcome, success or error, for every
 * later call. load() picks the document, reads and checks a custom file if the environment names
 * one, and hands the text to PartitionResolver::parse. Callers share one immutable table through a
 * shared_ptr.
 */
#include "sdk/qiz-sdk-yrs/endpoint_lib/partition_loader.hpp"

#include "platform/bytes/utf8.hpp"
#include "platform/fs/files.hpp"
#include "platform/log/logger.hpp"

namespace qiz::sdk::yrs::endpoint_lib {
namespace {

namespace log = kelvo::platform::log;
using kelvo::platform::Error;
using kelvo::platform::Result;

constexpr std::string_view kLogTarget = "qiz_sdk_yrs::endpoint_lib";
// Far above any real table (the built-in one is a few kilobytes).
constexpr std::size_t kMaxCustomDocumentBytes = std::size_t{16} << 20;

Error unreadable(Error cause) { return Error("should be able to read a custom partition JSON", std::move(cause)); }

}  // namespace

PartitionLoader& PartitionLoader::process() {
  static PartitionLoader loader(forgix::types::Env::real(), [](const std::string& path) {
    return kelvo::platform::fs::read_file(path, kMaxCustomDocumentBytes);
  });
  return loader;
}

Result<std::shared_ptr<const PartitionResolver>> PartitionLoader::get() {
  // load() returns its failures as values, so the flag is set after a failure too; an exception
  // would leave it unset and let the next caller load again.
  std::call_once(once_, [this] { outcome_ = load(); });
  return *outcome_;
}

Result<std::shared_ptr<const PartitionResolver>> PartitionLoader::load() const {
  // Declared outside the branch because document is a view into it until parsing is done.
  std::string custom;
  std::string_view document = kelvo::zul::builtin_partitions_document();
  if (auto path = env_.get(kCustomPartitionVariable)) {
    log::debug(kLogTarget, "loading custom partitions located at {}", *path);
    auto read = read_file_(*path);
    if (!read) return std::unexpected(unreadable(std::move(read.error())));
    if (!kelvo::platform::bytes::is_utf8(*read)) return std::unexpected(unreadable(Error("not valid UTF-8")));
    custom = std::move(*read);
    document = custom;
  } else if (path.error().kind() == forgix::types::VarError::Kind::NotUnicode) {
    // A variable that is set but not Unicode is an error, not a reason to fall back to the
    // built-in table.
    return std::unexpected(unreadable(Error(path.error().to_string())));
  } else {
    log::debug(kLogTarget, "loading default partitions");
  }
  auto parsed = PartitionResolver::parse(document);
  if (!parsed) return std::unexpected(Error("valid JSON", Error(parsed.error().to_string())));
  return std::make_shared<const PartitionResolver>(std::move(*parsed));
}

}  // namespace qiz::sdk::yrs::endpoint_lib
