// The heap of a whole test program watched for secrets left behind: the
// program's operator new and delete are replaced, and each block freed while
// a watch is on is searched for the watched bytes. Link it only into a test
// program of its own: every delete pays for the search.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvo::platform::testing {

// Watches for `marker` (at most 64 bytes) in each block freed from now on,
// until the value goes; one watch at a time.
class FreedBlocksWatch {
 public:
  explicit FreedBlocksWatch(std::string_view marker);
  ~FreedBlocksWatch();
  FreedBlocksWatch(const FreedBlocksWatch&) = delete;
  FreedBlocksWatch& operator=(const FreedBlocksWatch&) = delete;

  // Blocks freed so far that held the marker.
  std::size_t holding_marker() const;
  // Blocks freed so far.
  std::size_t freed() const;
};

}  // namespace kelvo::platform::testing
