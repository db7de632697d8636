/*
 * Tests how load_profile_source turns a list of sources and an environment into a profile name and
 * file contents, or into an error. The fixture's load runs each load to its end, and render_loaded
 * flattens the result into one string, so a single comparison covers the profile, the paths, the
 * contents and their order. Tests of path rules use an in-memory map of files, while those that
 * depend on file types, sizes or the working directory use real files in a temporary directory.
 * Where log records matter, the capture has to be created before the load.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/async/blocking_pool.hpp"
#include "platform/log/level.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"
#include "sdk/qiz-runtime/env_config/source.hpp"
#include "sdk/qiz-runtime/fs_util/map_fs.hpp"
#include "sdk/qiz-runtime/fs_util/namespaced_fs.hpp"
#include "sdk/qiz-runtime/fs_util/real_fs.hpp"

namespace qiz::runtime::env_config {
namespace {

using forgix::types::Env;
using fs_util::MapFs;
using fs_util::RealFs;
namespace testing = kelvo::platform::testing;

// "path=contents" per loaded file, or the error's path and cause.
std::string render_loaded(const std::expected<ProfileSource, CouldNotReadConfigFile>& loaded) {
  if (!loaded) return fmt::format("could not read {}: {}", loaded.error().path, loaded.error().to_string());
  std::string text = "profile " + loaded->profile;
  for (const auto& file : loaded->files) text += fmt::format("|{}={}", file.path.value_or("<none>"), file.contents);
  return text;
}

// The records of the loader, with their fields, in order.
std::vector<std::string> loader_records(const testing::LogCapture& log, kelvo::platform::log::Level at_least) {
  std::vector<std::string> texts;
  for (const auto& line : log.lines()) {
    // Levels grow with verbosity, so asking for Warn keeps warnings and anything more severe and
    // skips the debug records.
    if (line.level > at_least) continue;
    // The colon follows the message even if the message is empty, which gives "WARN :" before the
    // first field.
    std::string text = fmt::format("{} {}:", kelvo::platform::log::level_name(line.level), line.message);
    for (const auto& field : line.fields) text += fmt::format(" {}={}", field.name, field.value);
    texts.push_back(text);
  }
  return texts;
}

// One in-memory load: files maps paths to contents, and reads is the number of reads the file
// system must have counted, including those that found no file.
struct LoadCase {
  std::string_view name;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> files;
  std::string expected;
  std::vector<std::string> warnings;
  std::size_t reads;
};

// Tests build their RealFs on pool_ as a local of the test body, so it is gone before the members
// here are destroyed.
class QizRuntimeProfileSource : public ::testing::Test {
 protected:
  std::expected<ProfileSource, CouldNotReadConfigFile> load(const fs_util::Fs& fs,
                                                            std::map<std::string, std::string> env,
                                                            std::vector<ProfileFileSource> sources) {
    // run hands back the finished result, so the local sources and the caller's fs outlive the
    // load that uses them. The environment comes from the map alone, so variables set on the host
    // play no part.
    return testing::run(io_, load_profile_source(fs, Env::from_map(std::move(env)), sources, {}));
  }

  // Real files in a directory of the test's own.
  std::filesystem::path write(const std::string& name, const std::string& contents) {
    const auto path = dir_ / name;
    // The name may contain directories, as in "~/.qiz/config", and an output stream does not
    // create them.
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the contents are on disk
    // before the path is returned.
    std::ofstream(path) << contents;
    return path;
  }

  ~QizRuntimeProfileSource() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_ = testing::make_temp_dir("qiz-profile-source");
  boost::asio::io_context io_;
  kelvo::platform::async::BlockingPool pool_{1};
};

TEST_F(QizRuntimeProfileSource, StandardFiles) {
  // Expected only where an override asks for "~". The case with an empty HOME also ends up with
  // "~" paths, but from the defaults, and gives no warning.
  constexpr std::string_view kNoHome =
      "WARN : HOME_EXPANSION_FAILURE_WARNING=home directory expansion was requested (via `~` character) for the "
      "profile config file path, but no home directory could be determined";
  // HOME may end in a separator without doubling it, and "~//a/./b" becomes "/home/u/a/b", while
  // "~x/c" stays as it is. Without a home the paths keep their "~" and are not read, though the
  // map holds files that a careless lookup would find. An empty QIZ_PROFILE is taken as the name
  // and does not fall back to "default". In the invalid UTF-8 case "[default]\n" takes 10 bytes
  // and "region = " takes 9, so the bad byte is at index 19.
  const LoadCase cases[] = {
      {"home without the files",
       {{"HOME", "/home/u"}},
       {},
       "profile default|/home/u/.qiz/config=|/home/u/.qiz/credentials=",
       {},
       2},
      {"both files, read from the home directory",
       {{"HOME", "/home/u/"}, {"QIZ_PROFILE", "dev"}},
       {{"/home/u/.qiz/config", "[profile dev]\n"}, {"/home/u/.qiz/credentials", "[dev]\n"}},
       "profile dev|/home/u/.qiz/config=[profile dev]\n|/home/u/.qiz/credentials=[dev]\n",
       {},
       2},
      {"overrides: repeated separators and inner dots go, a user name is not a home",
       {{"HOME", "/home/u"}, {"QIZ_CONFIG_FILE", "~//a/./b"}, {"QIZ_SHARED_CREDENTIALS_FILE", "~x/c"}},
       {{"/home/u/a/b", "A"}, {"~x/c", "C"}},
       "profile default|/home/u/a/b=A|~x/c=C",
       {},
       2},
      {"an overridden file that is missing",
       {{"HOME", "/home/u"}, {"QIZ_CONFIG_FILE", "/etc/qiz/config"}},
       {},
       "profile default|/etc/qiz/config=|/home/u/.qiz/credentials=",
       {"WARN config file overridden via environment variable not found: path=/etc/qiz/config env=QIZ_CONFIG_FILE"},
       2},
      {"no home: an overridden \"~\" path is not read",
       {{"QIZ_CONFIG_FILE", "~/cfg"}},
       {{"~/cfg", "[default]\nregion = from-working-dir\n"}, {"~/.qiz/credentials", "[default]\n"}},
       "profile default|~/cfg=|~/.qiz/credentials=",
       {std::string(kNoHome),
        "WARN config file overridden via environment variable not found: path=~/cfg env=QIZ_CONFIG_FILE"},
       0},
      {"an empty HOME is no home",
       {{"HOME", ""}},
       {{"/.qiz/config", "[default]\n"}, {".qiz/config", "[default]\n"}},
       "profile default|~/.qiz/config=|~/.qiz/credentials=",
       {},
       0},
      {"invalid UTF-8 empties the config file, the credentials file is still read",
       {{"HOME", "/h"}, {"QIZ_PROFILE", ""}},
       {{"/h/.qiz/config", "[default]\nregion = \xff\n"}, {"/h/.qiz/credentials", "[default]\n"}},
       "profile |/h/.qiz/config=|/h/.qiz/credentials=[default]\n",
       {"WARN config file did not contain utf-8 encoded data: path=/h/.qiz/config error=invalid utf-8 sequence from "
        "index 19"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures everything, and the filter in loader_records then leaves out the debug records
    // about missing standard files.
    testing::LogCapture log("trace");
    const MapFs fs(c.files);
    EXPECT_EQ(render_loaded(load(fs, c.env, default_profile_sources())), c.expected);
    EXPECT_EQ(loader_records(log, kelvo::platform::log::Level::Warn), c.warnings);
    // The count separates a path that was tried and not found from one that was never tried, as
    // both render as "path=".
    EXPECT_EQ(fs.reads(), c.reads);
  }
}

// With no HOME the standard paths stay unexpanded, and their absence is logged at debug level,
// unlike that of an overridden file, which is a warning.
TEST_F(QizRuntimeProfileSource, MissingStandardFilesAreDebugRecords) {
  testing::LogCapture log("trace");
  const MapFs fs(std::map<std::string, std::string>{});
  ASSERT_TRUE(load(fs, {}, default_profile_sources()));
  std::vector<std::string> not_found;
  for (const auto& line : log.lines()) {
    if (line.message == "config file not found") {
      EXPECT_EQ(line.level, kelvo::platform::log::Level::Debug);
      EXPECT_EQ(line.target, "qiz_runtime::env_config::source");
      EXPECT_EQ(line.span.name(), "load_config_file");
      // The path has to be the first field of the record; at() throws and so fails the test if
      // there are no fields.
      not_found.push_back(line.fields.at(0).value);
    }
  }
  // Also fixes the order: the config file is handled before the credentials file.
  EXPECT_EQ(not_found, (std::vector<std::string>{"~/.qiz/config", "~/.qiz/credentials"}));
}

// A file named by an explicit path must exist: its absence is an error, where a standard file
// would just load as empty.
TEST_F(QizRuntimeProfileSource, ExplicitSources) {
  const MapFs fs(std::map<std::string, std::string>{{"/p/config", "[default]\n"}});
  const std::vector<ProfileFileSource> found = {
      {ProfileFileSource::FilePath{ProfileFileKind::Config, "/p/config"}},
      {ProfileFileSource::FileContents{ProfileFileKind::Credentials, "[default]\nkey = secret\n"}}};
  EXPECT_EQ(render_loaded(load(fs, {}, found)),
            "profile default|/p/config=[default]\n|<none>=[default]\nkey = secret\n");

  // The error names the path as it was given, with its "~", even though HOME is set.
  const std::vector<ProfileFileSource> missing = {{ProfileFileSource::FilePath{ProfileFileKind::Config, "~/none"}}};
  EXPECT_EQ(render_loaded(load(fs, {{"HOME", "/p"}}, missing)),
            "could not read ~/none: No such file or directory (os error 2)");

  // Contents may hold keys, so the debug text must show the kind but never the contents.
  EXPECT_EQ(debug_text(found[1]), "FileContents { kind: Credentials, contents: \"** redacted **\" }");
}

// Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero has no end, so
// a load that did not check the file type first could hang here instead of failing.
TEST_F(QizRuntimeProfileSource, OnlyRegularFilesWithinTheCapAreRead) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_ / "dir");
  const struct {
    std::string_view name;
    std::string path;
    std::string error;
  } cases[] = {
      {"a directory", (dir_ / "dir").string(), "not a regular file"},
      {"a FIFO without a writer", (dir_ / "fifo").string(), "not a regular file"},
      {"an endless device", "/dev/zero", "not a regular file"},
      {"a file over the cap", write("big", std::string(65, 'x')).string(), "file is larger than 64 bytes"},
  };
  // The cap is 64 bytes and the "big" file has 65, the smallest size that must be refused.
  const RealFs fs(pool_, 64);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log("warn");
    const std::vector<ProfileFileSource> standard = {{ProfileFileSource::Default{ProfileFileKind::Config}}};
    // Reached through an override, the unreadable file counts as empty and the load still succeeds
    // with one warning.
    EXPECT_EQ(render_loaded(load(fs, {{"QIZ_CONFIG_FILE", c.path}}, standard)), "profile default|" + c.path + "=");
    EXPECT_EQ(
        loader_records(log, kelvo::platform::log::Level::Warn),
        std::vector<std::string>{fmt::format("WARN failed to read config file: path={} error={}", c.path, c.error)});

    const std::vector<ProfileFileSource> explicit_file = {
        {ProfileFileSource::FilePath{ProfileFileKind::Config, c.path}}};
    // Named explicitly, the same file makes the whole load fail with the same cause.
    EXPECT_EQ(render_loaded(load(fs, {}, explicit_file)), fmt::format("could not read {}: {}", c.path, c.error));
  }
}

TEST_F(QizRuntimeProfileSource, TildeWithoutHomeNeverReadsTheWorkingDirectory) {
  // Creates a directory literally called "~", which an unexpanded path would hit once dir_ is the
  // working directory.
  write("~/.qiz/config", "[default]\nregion = planted\n");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  const RealFs fs(pool_);
  const auto loaded = load(fs, {}, default_profile_sources());
  // The working directory belongs to the whole process, so it is put back before the check and
  // before the fixture deletes dir_.
  std::filesystem::current_path(previous);
  EXPECT_EQ(render_loaded(loaded), "profile default|~/.qiz/config=|~/.qiz/credentials=");
}

TEST_F(QizRuntimeProfileSource, NamespacedFsReadsBelowItsRoot) {
  write("inner/config", "[default]\n");
  // "/home/u" is the prefix that callers see and dir_/inner is where the files are, so
  // "/home/u/config" reads inner/config.
  const fs_util::NamespacedFs fs(RealFs(pool_), dir_ / "inner", "/home/u");
  const std::vector<ProfileFileSource> sources = {
      {ProfileFileSource::FilePath{ProfileFileKind::Config, "/home/u/config"}}};
  EXPECT_EQ(render_loaded(load(fs, {}, sources)), "profile default|/home/u/config=[default]\n");
  // A sibling directory, a path with ".." that would lead back inside, and the parent of the
  // prefix are all refused, and each refusal looks like a missing file.
  for (const std::string outside : {"/home/other/config", "/home/u/../u/config", "/home"}) {
    const std::vector<ProfileFileSource> refused = {{ProfileFileSource::FilePath{ProfileFileKind::Config, outside}}};
    EXPECT_EQ(render_loaded(load(fs, {}, refused)),
              "could not read " + outside + ": No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace qiz::runtime::env_config
