// The compressor mkfs.erofs builds host images with: decided by one trial
// build, against Debian's mkfs.erofs and against stand-ins that have zstd or not.
#include "shim/host_image/mkfs_erofs.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "platform/fs/files.hpp"
#include "platform/process/read.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/run.hpp"
#include "shim/host_image/tests/snapshot_fixture.hpp"

namespace kelvo::shim::host_image::testing {
namespace {

constexpr std::string_view kFallbackWarning = "mkfs.erofs cannot build with zstd,1, building host images with lz4hc,1";

class MkfsCompressor : public ::testing::Test {
 protected:
  MkfsCompressor() {
    settings_.build_cgroup = [] { return std::optional<std::filesystem::path>(); };
    std::filesystem::create_directories(source_);
    platform::fs::write_file(source_ / "hello", "hello from the image");
  }
  ~MkfsCompressor() override { std::filesystem::remove_all(dir_); }

  platform::Result<void> build(const std::filesystem::path& image) {
    return platform::testing::run(io_, run_mkfs_erofs(settings_, source_, image, clock_));
  }

  std::vector<std::string> fallback_warnings() const {
    std::vector<std::string> found;
    for (const auto& line : log_.lines()) {
      if (line.level == platform::log::Level::Warn && line.message.starts_with(kFallbackWarning)) {
        found.push_back(line.message);
      }
    }
    return found;
  }

  // The trial directories left in the system temporary directory.
  static std::size_t leftover_trials() {
    std::size_t found = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
      found += entry.path().filename().string().starts_with("erofs-trial-");
    }
    return found;
  }

  boost::asio::io_context io_;
  // Stands still: a build takes no time on it.
  platform::async::ManualClock clock_;
  platform::testing::LogCapture log_{"info"};
  std::filesystem::path dir_ = platform::testing::make_temp_dir("kelvo-mkfs-erofs");
  std::filesystem::path source_ = dir_ / "source";
  MkfsSettings settings_;
};

TEST_F(MkfsCompressor, DebiansMkfsErofsBuildsHostImagesWithTheFallback) {
  // Debian 12's mkfs.erofs has no zstd: the first build finds out, every build succeeds.
  for (const auto* name : {"first.erofs", "second.erofs"}) {
    const auto image = dir_ / name;
    const auto built = build(image);
    ASSERT_TRUE(built) << built.error().to_string();
    const auto extract = (dir_ / name).string() + ".extracted";
    const auto checked =
        platform::testing::run(io_, platform::process::output(
                                        platform::process::Command({"fsck.erofs", "--extract=" + extract, image.string()}),
                                        platform::testing::kCommandOutputMaxBytes));
    ASSERT_TRUE(checked && checked->status.success()) << (checked ? checked->err : checked.error().to_string());
    EXPECT_EQ(platform::fs::read_file(std::filesystem::path(extract) / "hello", platform::testing::kFileMaxBytes),
              "hello from the image");
  }
  EXPECT_EQ(fallback_warnings().size(), 1u);
  EXPECT_EQ(leftover_trials(), 0u);
}

TEST_F(MkfsCompressor, OneTrialDecidesForEveryBuildAndOnlyAMissingZstdWarns) {
  struct Case {
    bool has_zstd;
    std::string compressor;  // of every build
    std::size_t warnings;
  };
  const Case cases[] = {{false, "-zlz4hc,1", 1}, {true, "-zzstd,1", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.has_zstd);
    const auto bin = dir_ / (c.has_zstd ? "with-zstd" : "without-zstd");
    const auto calls = bin / "calls";
    std::filesystem::create_directories(bin);
    // Records its arguments; refuses zstd as erofs-utils 1.5 does, unless it has it.
    const std::string refusal = c.has_zstd ? "" : R"(case "$1" in -zzstd*) echo "<E> erofs: Cannot find a valid compressor zstd" >&2; exit 1 ;; esac
)";
    ASSERT_TRUE(platform::fs::write_file(
        bin / "mkfs.erofs", fmt::format("#!/bin/sh\necho \"$1\" >>{}\n{}echo image >\"$2\"\n", calls.string(), refusal),
        0755));
    const PathPrefix path(bin);
    settings_.compressor = MkfsSettings().compressor;
    const auto before = fallback_warnings().size();

    for (const auto* name : {"one.erofs", "two.erofs"}) ASSERT_TRUE(build(dir_ / name));
    EXPECT_EQ(platform::fs::read_file(calls, platform::testing::kFileMaxBytes), "-zzstd,1\n" + c.compressor + "\n" + c.compressor + "\n");
    EXPECT_EQ(fallback_warnings().size() - before, c.warnings);
  }
  EXPECT_EQ(leftover_trials(), 0u);
}

TEST_F(MkfsCompressor, TheBuildIsTimedOnTheCallersClock) {
  const auto image = dir_ / "timed.erofs";
  ASSERT_TRUE(build(image));
  const std::string wrote = fmt::format("export_snapshot_as_erofs: wrote {} (0.00ns)", image.string());
  std::vector<std::string> lines;
  for (const auto& line : log_.lines()) lines.push_back(line.message);
  EXPECT_NE(std::find(lines.begin(), lines.end(), wrote), lines.end()) << wrote;
}

}  // namespace
}  // namespace kelvo::shim::host_image::testing
