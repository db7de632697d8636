/*
 * Writes text to a descriptor and ignores whether the write succeeded.
 */
#include "shim/tools/streams.hpp"

#include "platform/fs/files.hpp"

namespace kelvo::shim::tools {

void tell(int fd, std::string_view text) { (void)platform::fs::write_all(fd, text); }

}  // namespace kelvo::shim::tools
