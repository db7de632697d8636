/*
 * Runs sync_pass and sync_subpath against real files below a private root and checks what the
 * recording sink received. The tests cover the order and form of the entries, what an outcome says
 * after a refused apply, the limits of a pass, and how paths are rewritten. One test swaps names
 * in other threads while passes run, to show that content outside the root is not copied. Names
 * come in the kernel's order, so expectations on a whole tree compare without order and check
 * separately that parents come first.
 */
#include "shim/mount_sync/sync_pass.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs/unique_fd.hpp"
#include "platform/testing/private_mounts.hpp"
#include "platform/testing/run.hpp"
#include "shim/mount_sync/tests/tree_fixture.hpp"

namespace kelvo::shim::mount_sync {
namespace {

using platform::testing::run;
using shared_types::RelativePath;

// Registered during static initialization, before the tests are run. GoogleTest takes ownership of
// the environment, so nothing here deletes it.
[[maybe_unused]] auto* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new platform::testing::PrivateMounts("/tmp"));

class SyncPass : public testing::TreeFixture {
 protected:
  platform::Result<SyncOutcome> pass(std::string_view relative, SyncLimits limits = {}) {
    return run(io_, sync_pass(sink_, host(relative), root_, pool_, limits));
  }

  // Sorted so that an expectation does not depend on the order in which the set yields its paths.
  std::vector<std::string> synced_paths(const PathSet& set) const {
    auto paths = set.paths();
    std::sort(paths.begin(), paths.end());
    return paths;
  }
};

TEST_F(SyncPass, CopiesATreeDirectoriesFirstWithLinksAsLinksAndWithoutFifos) {
  file("src/a", "A");
  file("src/d/b", "B");
  ::chmod(host("src/d").c_str(), 02750);
  // Both targets lead out of the source, one as an absolute path and one through dots. They are
  // expected back exactly as stored, which shows that the links were not followed.
  link("src/d/abs", "/etc/shadow");
  link("src/d/up", "../../../outside");
  fifo("src/d/pipe");
  // Made below a directory with the set-group-ID bit, e and f inherit that bit from the kernel;
  // hence 2755 for them below, against 755 for src.
  dir("src/d/e/f");

  const auto outcome = pass("src");
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_FALSE(outcome->partial_error);
  const auto lines = sink_->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "dir " + host("src") + " 755");
  const std::vector<std::string> expected = {
      "dir " + host("src") + " 755",        "file " + host("src/a") + " A", "dir " + host("src/d") + " 2750",
      "file " + host("src/d/b") + " B",     "link " + host("src/d/abs") + " -> /etc/shadow",
      "link " + host("src/d/up") + " -> ../../../outside", "dir " + host("src/d/e") + " 2755",
      "dir " + host("src/d/e/f") + " 2755"};
  EXPECT_THAT(lines, ::testing::UnorderedElementsAreArray(expected)) << ::testing::PrintToString(lines);
  // Pre-order: every entry comes after the directory holding it.
  const auto index_of_dir = [&](const std::string& path) {
    // The space after the path keeps src/d from matching src/d/e. A directory that is not found
    // gives lines.size(), which fails the comparison below.
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with("dir " + path + " "); }) -
           lines.begin();
  };
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Cuts the kind off the front and then everything from the next space on: "file /p/src/a A"
    // gives /p/src/a, with parent /p/src. This relies on paths without spaces.
    const std::string path = lines[i].substr(lines[i].find(' ') + 1);
    const std::string parent = std::filesystem::path(path.substr(0, path.find(' '))).parent_path().string();
    EXPECT_LT(index_of_dir(parent), static_cast<std::ptrdiff_t>(i)) << lines[i];
  }
  EXPECT_EQ(outcome->synced.size(), lines.size());
  for (const auto& entry : sink_->entries()) EXPECT_TRUE(outcome->synced.contains(entry.path())) << entry.path();
  ASSERT_TRUE(outcome->listed);
  // The FIFO is missing from the listing as well, so both sides count the same 8 entries.
  EXPECT_EQ(outcome->listed->size(), lines.size());
}

TEST_F(SyncPass, SingleFileAndFifoSources) {
  file("one", "1");
  fifo("pipe");
  const auto single = pass("one");
  ASSERT_TRUE(single);
  EXPECT_EQ(sink_->lines(), std::vector<std::string>{"file " + host("one") + " 1"});
  EXPECT_EQ(synced_paths(single->synced), std::vector<std::string>{host("one")});

  sink_->clear();
  // A FIFO as the source is a successful pass that applies nothing, not an error.
  const auto none = pass("pipe");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->synced.empty());
  EXPECT_FALSE(none->partial_error);
  EXPECT_TRUE(sink_->lines().empty());
}

TEST_F(SyncPass, ASinkFailureEndsThePassWithWhatWasApplied) {
  file("src/a", "A");
  file("src/b", "B");
  file("src/c", "C");

  // The source, two entries, then the third listed entry fails.
  sink_->fail_nth(4);
  const auto partial = pass("src");
  ASSERT_TRUE(partial) << partial.error().to_string();
  ASSERT_TRUE(partial->partial_error);
  const auto applied = sink_->entries();
  ASSERT_EQ(applied.size(), 3u);
  for (const auto& entry : applied) EXPECT_TRUE(partial->synced.contains(entry.path())) << entry.path();
  EXPECT_EQ(partial->synced.size(), 3u);
  ASSERT_TRUE(partial->listed);
  // The listing holds src and its three files although one was refused, because it is complete
  // before the first file is applied.
  EXPECT_EQ(partial->listed->size(), 4u);
  // Which file comes last depends on the kernel's order, so the refused one is found as the one
  // missing from `synced`.
  for (const char* name : {"src/a", "src/b", "src/c"}) {
    if (!partial->synced.contains(host(name))) {
      EXPECT_EQ(partial->partial_error->to_string(), "guest refused " + host(name));
    }
  }

  // Refused at the source itself: nothing applied and nothing listed.
  sink_->clear();
  sink_->fail_nth(1);
  const auto refused = pass("src");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->synced.empty());
  ASSERT_TRUE(refused->partial_error);
  EXPECT_EQ(refused->partial_error->to_string(), "guest refused " + host("src"));
  // The walk starts after the source is applied, so a refusal there leaves the listing absent.
  EXPECT_FALSE(refused->listed);
}

TEST_F(SyncPass, TreeFailuresFailThePassBeforeAnythingBelowTheSourceIsApplied) {
  file("src/ok", "fine");
  file("src/d/bad\xFF", "x");
  file("big/f", "12345");
  file("many/a", "");
  file("many/b", "");
  file("many/c", "");
  file("heavy/a", "123");
  file("heavy/b", "123");
  dir("deep/1");
  dir("deeper/1/2");
  // Each limit is small enough for one case to cross it alone. In big, 5 bytes exceed the 4
  // allowed per file; in heavy, files of 3 bytes pass that check but make 6 against a budget of 5;
  // many has 3 entries against 2.
  SyncLimits small;
  small.max_depth = 2;
  small.max_file_bytes = 4;
  small.max_entries = 2;
  small.max_bytes = 5;
  struct Case {
    std::string source;
    std::string error;
  };
  const Case cases[] = {
      {"src", "child name \"bad\\xFF\" is not valid UTF-8"},
      {"big", "file " + host("big/f") + " is larger than one WriteFile can carry (4 bytes)"},
      {"many", "mount source tree " + host("many") + " exceeds the budget of 2 entries"},
      {"heavy", "mount source tree " + host("heavy") + " exceeds the budget of 5 bytes"},
      {"deeper", "mount source tree exceeds maximum depth of 2"},
      {"deep", ""},
      {"absent", "symlink_metadata open absent: openat2_relative: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    sink_->clear();
    const auto outcome = pass(c.source, small);
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().to_string();
      // The case that must pass: deep and deep/1 stay within the same limits.
      EXPECT_EQ(sink_->entries().size(), 2u);
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().to_string(), c.error);
    // At most the source directory itself reached the guest.
    EXPECT_LE(sink_->entries().size(), 1u);
  }
  // A path outside the root is refused while it is being resolved, before any host read or apply.
  EXPECT_EQ(run(io_, sync_pass(sink_, outside("elsewhere"), root_, pool_)).error().to_string(),
            "source " + outside("elsewhere") + " is not under root " + pod_.string());
}

// A relative path longer than the kernel takes (4095 bytes) cannot be
// listed, so the depth limit can never be reached with real names.
TEST_F(SyncPass, ADirectoryBeyondTheKernelsPathLengthAnswersNameTooLong) {
  // Makes sure the pod root exists before it is opened.
  dir("");
  platform::fs::UniqueFd at(::open(host("").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string relative;
  const std::string name(250, 'n');
  // Built one component at a time relative to an open descriptor, as the full path would be too
  // long for one call. Each round adds 251 characters after the first 250: 16 rounds give 4015 and
  // the 17th gives 4266, which ends the loop.
  while (relative.size() <= 4096) {
    ASSERT_EQ(::mkdirat(at.get(), name.c_str(), 0755), 0);
    // openat runs before reset closes the old descriptor, so the parent is still open when it is
    // needed.
    at.reset(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    relative += (relative.empty() ? "" : "/") + name;
  }
  std::vector<ListedEntry> out;
  // Calls the walk directly, since a pass would read the source entry first.
  const auto walked =
      walk_source_tree(*root_, RelativePath::parse("test", relative).value(), 0, out);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().to_string(),
            "read_dir open " + relative + ": openat2_relative: File name too long (os error 36)");
}

TEST_F(SyncPass, RacingSwapsNeverLeakTheCanaryAndEveryPassEnds) {
  outside_file("canary/f", "CANARY");
  file("src/mid/f", "safe");
  file("src/file", "plain");
  link("mid-link", outside("canary"));
  dir("mid-dir");
  fifo("pipe");
  // Shared by reference with the swapping threads, so it is declared outside the block in which
  // they live.
  std::atomic<bool> stop = false;
  // Atomic exchanges, so the names are always there, each time as the other kind.
  const auto swapper = [&](std::string a, std::string b) {
    return std::jthread([&stop, a = host(a), b = host(b)] {
      while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    });
  };
  {
    // src/mid alternates between a real directory and a link to the canary's directory, and
    // src/file between a file and a FIFO, so a name can change kind between being listed and being
    // read.
    auto flip_dir = swapper("src/mid", "mid-link");
    auto flip_file = swapper("src/file", "pipe");
    const auto passes = [&]() -> platform::Awaitable<int> {
      int ended = 0;
      for (int i = 0; i < 1000; ++i) {
        (void)co_await sync_pass(sink_, host("src"), root_, pool_);
        ++ended;
      }
      co_return ended;
    };
    // The result of a single pass is ignored, because a swap may make it fail; what counts is that
    // all 1000 end within the time allowed.
    EXPECT_EQ(run(io_, passes(), std::chrono::seconds(100)), 1000);
    // The threads are joined at the closing brace and run until this is set, so it has to come
    // before the brace.
    stop = true;
  }
  std::size_t files = 0;
  for (const auto& entry : sink_->entries()) {
    if (const auto* f = std::get_if<SyncEntry::File>(&entry.value)) {
      ++files;
      EXPECT_NE(f->content, "CANARY") << f->path;
    }
    // Checks the path of the entry and not a link's target, which may well name the canary.
    EXPECT_EQ(entry.path().find("canary"), std::string::npos) << entry.path();
  }
  // Without a single copied file the content check above would pass without having tested
  // anything.
  EXPECT_GT(files, 0u);
}

class SyncSubpath : public testing::TreeFixture {
 protected:
  platform::Result<void> copy(std::string_view source, std::string target) {
    return run(io_, sync_subpath(sink_, root_, pool_, host(source), std::move(target)));
  }
};

TEST_F(SyncSubpath, MovesEveryEntryFromTheSourceToTheTarget) {
  file("vol/a/x", "X");
  file("vol/a/sub/y", "Y");
  link("vol/a/sub/l", "/abs");
  file("vol/f", "F");
  link("vol/l", "a");

  ASSERT_TRUE(copy("vol/a", "/guest/t"));
  EXPECT_THAT(sink_->lines(), ::testing::UnorderedElementsAre("dir /guest/t 755", "file /guest/t/x X",
                                                              "dir /guest/t/sub 755", "file /guest/t/sub/y Y",
                                                              "link /guest/t/sub/l -> /abs"));
  EXPECT_EQ(sink_->lines().front(), "dir /guest/t 755");

  sink_->clear();
  ASSERT_TRUE(copy("vol/f", "/guest/file"));
  EXPECT_EQ(sink_->lines(), std::vector<std::string>{"file /guest/file F"});

  // vol/l points to a directory that could be copied, yet it is refused: the source itself is not
  // followed either.
  const auto link_source = copy("vol/l", "/guest/l");
  ASSERT_FALSE(link_source);
  EXPECT_EQ(link_source.error().to_string(), "unsupported file type for subpath source: " + host("vol/l"));

  // The first apply is the target directory, so the second is an entry below it. Which one depends
  // on the kernel's order, so just the start of the message is compared.
  sink_->fail_nth(2);
  const auto refused = copy("vol/a", "/guest/t");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("guest refused /guest/t/")) << refused.error().to_string();
}

TEST_F(SyncSubpath, RewritesCompareWholeComponents) {
  // An entry that is the source itself becomes the target itself, and its trailing slash does not
  // carry over.
  const SyncEntry at_source{SyncEntry::Dir{"/s/a/", {0755, 1, 2}}};
  EXPECT_EQ(rewrite_entry_path(at_source, "/s/a", "/t")->path(), "/t");
  const SyncEntry below{SyncEntry::Symlink{"/s/a//b/c", "../x"}};
  const auto moved = rewrite_entry_path(below, "/s/a/", "/t/");
  ASSERT_TRUE(moved);
  EXPECT_EQ(testing::describe(*moved), "link /t/b/c -> ../x");
  // /s/ab begins with the same letters as /s/a but is a different component, so it is not under
  // that source.
  const SyncEntry sibling{SyncEntry::Remove{"/s/ab/c"}};
  EXPECT_EQ(rewrite_entry_path(sibling, "/s/a", "/t").error().to_string(),
            "rewrite_entry_path: entry /s/ab/c is not under source /s/a: prefix not found");
}

}  // namespace
}  // namespace kelvo::shim::mount_sync
