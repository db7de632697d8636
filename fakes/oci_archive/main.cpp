// Writes an OCI image archive that `ctr images import` takes, for demos:
//
//   oci-archive --work DIR --name NAME --tag TAG --layer DIR [--config JSON] [--arch ARCH]
//
// The one layer is a tar of everything below the --layer directory; --config
// is the image configuration's "config" object ({} when absent). With
// --arch the name is an image index with one Linux image for ARCH, otherwise
// a single amd64 manifest. Prints the archive's path (inside the --work
// directory, which it fills).
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "fakes/command_line/stand_in_flags.hpp"
#include "platform/testing/oci_archive.hpp"

int main(int argc, char** argv) {
  namespace testing = kelvo::platform::testing;
  std::string work;
  std::string name;
  std::string tag;
  std::string layer_dir;
  std::string config = "{}";
  std::string architecture;
  kelvo::fakes::StandInFlags flags("oci-archive",
                                   "--work DIR --name NAME --tag TAG --layer DIR [--config JSON] [--arch ARCH]");
  flags.add_required("work", &work);
  flags.add_required("name", &name);
  flags.add_required("tag", &tag);
  flags.add_required("layer", &layer_dir);
  flags.add("config", &config);
  flags.add("arch", &architecture);
  if (auto status = flags.parse(argc, argv)) return *status;
  if (!std::filesystem::is_directory(layer_dir)) return flags.usage("--layer " + layer_dir + " is not a directory");

  try {
    std::filesystem::create_directories(work);
    const std::string layer = testing::tar_of(layer_dir);
    const auto archive = architecture.empty()
                             ? testing::write_oci_archive(work, name, tag, layer, config)
                             : testing::write_oci_index_archive(work, name, tag, layer, config, {architecture});
    fmt::print("{}\n", archive.string());
  } catch (const std::exception& failure) {
    fmt::print(stderr, "oci-archive: {}\n", failure.what());
    return 1;
  }
  return 0;
}
