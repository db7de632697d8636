#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::platform::testing {

// An OCI image archive that `ctr images import` takes, made in `work` from
// nothing but text: one uncompressed layer (`layer`, the bytes of a tar
// archive), an amd64 Linux config whose "config" object is `config` (JSON),
// and the name `name` with the tag `tag`. Returns the archive's path; throws
// when tar fails.
std::filesystem::path write_oci_archive(const std::filesystem::path& work, std::string_view name,
                                        std::string_view tag, const std::string& layer, std::string_view config);

inline constexpr std::string_view kOciManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kOciIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kOciLayerTar = "application/vnd.oci.image.layer.v1.tar";

// As write_oci_archive, but the name is an image index holding one such
// image per entry of `architectures`, each for linux and that architecture,
// whose manifest gives the layer `layer_media_type`.
std::filesystem::path write_oci_index_archive(const std::filesystem::path& work, std::string_view name,
                                              std::string_view tag, const std::string& layer, std::string_view config,
                                              const std::vector<std::string>& architectures,
                                              std::string_view layer_media_type = kOciLayerTar);

// The bytes of a tar archive of everything below `dir`, for a layer.
std::string tar_of(const std::filesystem::path& dir);

}  // namespace kelvo::platform::testing
