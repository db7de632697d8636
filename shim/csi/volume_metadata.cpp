#include "shim/csi/volume_metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "crypto/bindings/digest.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/json/fields.hpp"
#include "shared-types/path_components.hpp"
#include "shared-types/unicode.hpp"
#include "shim/csi/volume_handle.hpp"

namespace kelvo::shim::csi {

namespace {

using platform::Error;
using platform::Result;
namespace json = platform::json;

// `path` without its last component; nullopt when it has no parent.
std::optional<std::string> parent_dir(std::string_view path) {
  const auto components = shared_types::path_components(path);
  if (components.empty() || components.back().kind == shared_types::PathComponent::Kind::Root) return std::nullopt;
  std::string parent;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (!parent.empty() && parent.back() != '/') parent += '/';
    parent += components[i].text;
  }
  return parent;
}

Result<std::optional<std::string>> parse_vol_data(std::string_view text) {
  auto document = json::parse_strict(text);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!document->is_object()) return std::unexpected(Error("vol_data.json is not a JSON object"));
  return json::optional_string(*document, "volumeHandle");
}

}  // namespace

Result<std::optional<std::string>> read_vol_data(platform::fs::RootedDir& pod_root, std::string_view source) {
  const auto parent = parent_dir(source);
  if (!parent) return std::unexpected(Error(fmt::format("CSI source has no parent dir: {}", source)));
  const std::string path = shared_types::join_path(*parent, "vol_data.json");
  auto relative = platform::fs::relative_under(pod_root, path);
  if (!relative) return std::unexpected(std::move(relative.error()));
  auto text = platform::fs::read_file_no_symlinks(pod_root, *relative, kVolDataMaxBytes);
  if (!text) return std::unexpected(std::move(text.error()));
  return platform::with_context(parse_vol_data(*text), fmt::format("parse {}", path));
}

std::string yrs_metadata_path(std::string_view source) {
  return fmt::format("{}/mounts/{}.json", kYrsDriverPluginDir,
                     crypto::bindings::digest::sha256_hex(shared_types::normalized_path(source)));
}

bool has_yrs_volume_handle(platform::fs::RootedDir& pod_root, std::string_view source) {
  const auto handle = read_vol_data(pod_root, source);
  return handle && *handle && parse_volume_handle(**handle);
}

Result<YrsMeta> parse_yrs_meta(std::string_view text) {
  auto document = json::parse_strict(text);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!document->is_object()) return std::unexpected(Error("YRS CSI metadata is not a JSON object"));
  auto fs_type = json::required_string(*document, "fsType");
  auto handle = json::required_object(*document, "volumeHandle");
  auto context = json::required_object(*document, "volumeContext");
  auto xyv = json::required_bool(*document, "xyv");
  if (!fs_type) return std::unexpected(std::move(fs_type.error()));
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (!context) return std::unexpected(std::move(context.error()));
  if (!xyv) return std::unexpected(std::move(xyv.error()));
  auto file_system_id = json::required_string(**handle, "fileSystemId");
  auto export_path = json::required_string(**handle, "exportPath");
  auto access_point_id = json::optional_string(**handle, "accessPointId");
  auto mount_target_ip = json::optional_string(**context, "mountTargetIp");
  if (!file_system_id) return std::unexpected(std::move(file_system_id.error()));
  if (!export_path) return std::unexpected(std::move(export_path.error()));
  if (!access_point_id) return std::unexpected(std::move(access_point_id.error()));
  if (!mount_target_ip) return std::unexpected(std::move(mount_target_ip.error()));
  return YrsMeta{std::move(*fs_type),
                 std::move(*file_system_id),
                 std::move(*export_path),
                 access_point_id->value_or(""),
                 mount_target_ip->value_or(""),
                 *xyv};
}

Result<std::string> read_yrs_metadata(const std::string& path) {
  // Non-blocking: a FIFO put in the file's place is refused, not waited on.
  platform::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(Error::from_errno("open " + path, errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(Error::from_errno("stat " + path, errno));
  if (!S_ISREG(status.st_mode)) return std::unexpected(Error(path + " is not a regular file"));
  auto text = platform::with_context(platform::fs::read_to_end(fd.get(), kYrsMetadataMaxBytes), "read " + path);
  if (text && !shared_types::is_valid_utf8(*text)) return std::unexpected(Error(path + " is not valid UTF-8"));
  return text;
}

}  // namespace kelvo::shim::csi
