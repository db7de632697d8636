#include "shim/entry/streams.hpp"

#include "platform/fs/files.hpp"

namespace kelvo::shim::entry {

void tell(int fd, std::string_view text) { (void)platform::fs::write_all(fd, text); }

}  // namespace kelvo::shim::entry
