#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvo::platform::testing {

// An OCI image archive that `ctr images import` takes, made in `work` from
// nothing but text: one uncompressed layer (`layer`, the bytes of a tar
// archive), an amd64 Linux config whose "config" object is `config` (JSON),
// and the name `name` with the tag `tag`. Returns the archive's path; throws
// when tar fails.
std::filesystem::path write_oci_archive(const std::filesystem::path& work, std::string_view name,
                                        std::string_view tag, const std::string& layer, std::string_view config);

// The bytes of a tar archive of everything below `dir`, for a layer.
std::string tar_of(const std::filesystem::path& dir);

}  // namespace kelvo::platform::testing
