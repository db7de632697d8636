/*
 * Runs the rooted lookups against real directory trees that hold symbolic links, FIFOs, missing
 * roots and over-long paths. Two of the tests are tables of named closures, each reduced to one
 * string, either "ok" with a result or the whole error chain, and compared exactly. The expected
 * chains therefore also fix which layer adds which context and in what order. The other tests
 * cover the state kept in RootedDir: one shared descriptor, and a new attempt after a failure.
 */
#include "platform/fs/rooted_dir.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/openat2.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/private_mounts.hpp"

namespace kelvo::platform::fs {
namespace {

namespace stdfs = std::filesystem;
using shared_types::RelativePath;

// The initializer does the work: it registers the environment before main() starts, and the test
// framework then owns the object. The variable itself is never read.
[[maybe_unused]] auto* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new platform::testing::PrivateMounts("/tmp"));

// A fresh directory on the program's private tmpfs.
class Scratch : public platform::testing::HostTree {
 public:
  const stdfs::path& dir() const { return paths().root(); }
  std::string operator/(std::string_view name) const { return (dir() / name).string(); }
  void file(std::string_view name, std::string_view contents) const { holds("/" + std::string(name), contents); }
};

// value() throws when the parse refuses the text, so a path expected to be refused cannot be built
// with this.
RelativePath rel(std::string value) { return RelativePath::parse("test", std::move(value)).value(); }

// The "ok " prefix keeps file content from being mistaken for an error text.
std::string describe(const Result<std::string>& result) { return result ? "ok " + *result : result.error().to_string(); }

const std::string kLoop = "Too many levels of symbolic links (os error 40)";

// Covers three layers with one tree: the path arithmetic of relative_under(), the raw
// open_beneath() and openat2(), and the operations that take a RelativePath. Raw calls show the
// bare system error, the others their context in front of it.
TEST(RootedDir, HostileTreesAreRefusedWithTheKernelsAnswer) {
  Scratch scratch;
  scratch.file("pod/a/b/file", "data");
  scratch.file("outside/secret", "canary");
  stdfs::create_symlink("a/b/file", scratch / "pod/link");
  stdfs::create_symlink("a", scratch / "pod/mid");
  stdfs::create_symlink("pod", scratch / "podlink");
  // 2000 bytes of path: nineteen 99-byte directories and a 100-byte file name.
  std::string deep;
  // Nineteen times 99 letters and a slash make 1900 bytes, and the name adds 100. That is past the
  // 1024-byte stack buffer in openat2(), so this path takes the heap copy, while each component
  // stays within the usual limit of 255 bytes.
  for (int i = 0; i < 19; ++i) deep += std::string(99, char('a' + i)) + "/";
  deep += std::string(100, 'z');
  ASSERT_EQ(deep.size(), 2000u);
  scratch.file("pod/" + deep, "deep");

  const std::string root_path = scratch / "pod";
  RootedDir root(root_path);
  // Names the same directory as `root`, but through a link in the last component of the root's own
  // path.
  RootedDir linked_root(scratch / "podlink");
  // Opens the root only when a case runs, and value() throws if that fails.
  const auto root_fd = [&] { return root.fd().value(); };
  // Reduces a status to a word, so that a link reported as itself reads "link" and one that was
  // followed would read "file".
  const auto kind = [](const Result<struct stat>& st) -> Result<std::string> {
    if (!st) return std::unexpected(st.error());
    return S_ISLNK(st->st_mode) ? "link" : S_ISREG(st->st_mode) ? "file" : "other";
  };
  const auto opened = [](Result<UniqueFd> fd) -> Result<std::string> {
    if (!fd) return std::unexpected(fd.error());
    return "opened";
  };
  const auto path_of = [](Result<RelativePath> path) -> Result<std::string> {
    if (!path) return std::unexpected(path.error());
    return path->path();
  };

  // The closures capture the locals above by reference and run in the loop below, so those must
  // stay alive until the loop ends.
  struct Case {
    std::string name;
    std::function<Result<std::string>()> run;
    std::string expected;
  };
  // For the sibling case, "pod2/a" begins with the letters of "pod" but is another component, so
  // it is not under the root. In the untidy case "//./a/./b//" becomes "a/./b": what leads up to
  // the first name goes with the prefix, trailing slashes are trimmed, and the inner dot stays.
  // The raw NUL case passes "/" and a NUL, which would open the real root directory if the text
  // were cut at the NUL.
  const Case cases[] = {
      {"symlinked root", [&] {
         const auto fd = linked_root.fd();
         return fd ? Result<std::string>("opened") : std::unexpected(fd.error());
       },
       "open root " + (scratch / "podlink") + ": " + kLoop},
      {"symlink in a middle component", [&] { return kind(symlink_metadata(root, rel("mid/b/file"))); },
       "symlink_metadata open mid/b/file: openat2_relative: " + kLoop},
      {"middle symlink read", [&] { return read_file_no_symlinks(root, rel("mid/b/file"), 100); },
       "read_file_no_symlinks open mid/b/file: openat2_relative: " + kLoop},
      {"dot-dot leaving the root", [&] { return opened(open_beneath(root_fd(), "a/../../outside/secret", O_RDONLY)); },
       "Invalid cross-device link (os error 18)"},
      {"dot-dot staying inside", [&] { return opened(open_beneath(root_fd(), "a/../a/b/file", O_RDONLY)); },
       "ok opened"},
      {"absolute path", [&] { return opened(open_beneath(root_fd(), scratch / "outside/secret", O_RDONLY)); },
       "Invalid cross-device link (os error 18)"},
      {"symlink leaf status", [&] { return kind(symlink_metadata(root, rel("link"))); }, "ok link"},
      {"symlink leaf read", [&] { return read_file_no_symlinks(root, rel("link"), 100); },
       "read_file_no_symlinks open link: openat2_relative: " + kLoop},
      {"plain file", [&] { return read_file_no_symlinks(root, rel("a/b/file"), 100); }, "ok data"},
      {"NUL byte", [&] { return read_file_no_symlinks(root, rel(std::string("a\0b", 3)), 100); },
       "read_file_no_symlinks open " + std::string("a\0b", 3) + ": openat2_relative: Invalid argument (os error 22)"},
      {"NUL byte, raw", [&] { return opened(openat2(AT_FDCWD, std::string("/\0", 2), OpenHow{.flags = O_PATH})); },
       "Invalid argument (os error 22)"},
      {"2000-byte path", [&] { return read_file_no_symlinks(root, rel(deep), 100); }, "ok deep"},
      {"missing", [&] { return kind(symlink_metadata(root, rel("a/none"))); },
       "symlink_metadata open a/none: openat2_relative: No such file or directory (os error 2)"},
      {"root itself", [&] { return path_of(relative_under(root, root_path + "/")); },
       "source " + root_path + "/ produced invalid relative path: relative_under is not a safe relative path: \"\""},
      {"sibling sharing a prefix", [&] { return path_of(relative_under(root, root_path + "2/a")); },
       "source " + root_path + "2/a is not under root " + root_path},
      {"below the root", [&] { return path_of(relative_under(root, root_path + "/a/b/")); }, "ok a/b"},
      {"below the root, untidy", [&] { return path_of(relative_under(root, root_path + "//./a/./b//")); },
       "ok a/./b"},
      {"not UTF-8 below the root", [&] { return path_of(relative_under(root, root_path + "/a\xFF/b")); },
       "invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One comparison serves success and failure alike, so a case that succeeds unexpectedly prints
    // what it got.
    EXPECT_EQ(describe(c.run()), c.expected);
  }
}

// A lookup below a pod's directory must not make that directory: a missing
// root fails every operation and is left missing.
TEST(RootedDir, AMissingRootIsAnErrorAndNeverCreated) {
  Scratch scratch;
  // Several levels are missing, not just the last, so even a partly created path would be noticed
  // at "var".
  const std::string path = scratch / "var/lib/pods/uid";
  RootedDir root(path);
  const std::string missing = "open root " + path + ": No such file or directory (os error 2)";
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string expected;
  };
  // All cases share one RootedDir, so each one also shows that earlier failures left nothing
  // behind. The root's error stays the innermost part, with the operation's own context in front.
  const Case cases[] = {
      {"fd", [&] { return root.fd() ? std::string("ok") : root.fd().error().to_string(); }, missing},
      {"symlink_metadata",
       [&] {
         auto st = symlink_metadata(root, rel("etc-hosts"));
         return st ? std::string("ok") : st.error().to_string();
       },
       "symlink_metadata open etc-hosts: " + missing},
      {"read_file_no_symlinks", [&] { return describe(read_file_no_symlinks(root, rel("a/file"), 16)); },
       "read_file_no_symlinks open a/file: " + missing},
      {"open_entry",
       [&] {
         // open_entry() reports under the name symlink_metadata, which is built on it.
         auto entry = open_entry(root, rel("a"));
         return entry ? std::string("ok") : entry.error().to_string();
       },
       "symlink_metadata open a: " + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.expected);
    // Checked after each case, so a failure names the operation that created the directory.
    EXPECT_FALSE(stdfs::exists(scratch / "var"));
  }
}

TEST(RootedDir, ConcurrentFirstCallersShareOneOpening) {
  Scratch scratch;
  stdfs::create_directories(scratch / "pods/uid");
  RootedDir root(scratch / "pods/uid");
  // The start value -1 marks a caller that never stored a result, and -2 one whose opening failed.
  std::vector<int> seen(8, -1);
  {
    // The threads are joined when this block ends, so the results are complete before they are
    // read.
    std::vector<std::jthread> callers;
    for (auto& fd : seen) callers.emplace_back([&root, &fd] { fd = root.fd().value_or(-2); });
  }
  // Two openings would both be live and have different numbers, so equal values mean one shared
  // descriptor.
  for (int fd : seen) EXPECT_EQ(fd, seen.front());
  // Needed as well, because eight equal failures of -2 would pass the loop above.
  ASSERT_GE(seen.front(), 0);
}

TEST(RootedDir, AFailedFirstOpeningIsTriedAgain) {
  Scratch scratch;
  RootedDir root(scratch / "pod");
  const auto first = root.fd();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), "open root " + (scratch / "pod") + ": No such file or directory (os error 2)");
  stdfs::create_directory(scratch / "pod");
  // The directory now exists, and the same object must open it: the earlier error was returned but
  // not remembered.
  EXPECT_TRUE(root.fd());
  const auto later = symlink_metadata(root, rel("missing"));
  ASSERT_FALSE(later);
  // message() gives only the outermost context, where to_string() joins the whole chain.
  EXPECT_EQ(later.error().message(), "symlink_metadata open missing");
}

TEST(RootedDir, ReadsStopAtTheirCapAndNeverWaitOnAFifo) {
  Scratch scratch;
  scratch.file("pod/big", "12345");
  // The FIFO has no writer, so a blocking open for reading would hang the test. The non-blocking
  // one returns at once, and the file type then refuses it.
  ASSERT_EQ(::mkfifo((scratch / "pod/fifo").c_str(), 0600), 0);
  RootedDir root(scratch / "pod");
  // Five bytes pass a cap of 5 and fail a cap of 4: content over the cap gives an error, not a
  // shortened result.
  EXPECT_EQ(describe(read_file_no_symlinks(root, rel("big"), 5)), "ok 12345");
  EXPECT_EQ(describe(read_file_no_symlinks(root, rel("big"), 4)), "read big: file is larger than 4 bytes");
  EXPECT_EQ(describe(read_file_no_symlinks(root, rel("fifo"), 4)), "read fifo: not a regular file");
  stdfs::create_directory(scratch / "pod/dir");
  EXPECT_EQ(describe(read_file_no_symlinks(root, rel("dir"), 4)), "read dir: not a regular file");
}

}  // namespace
}  // namespace kelvo::platform::fs
