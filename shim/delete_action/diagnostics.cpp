#include "shim/delete_action/diagnostics.hpp"

#include <string>

#include "platform/fs/files.hpp"

namespace kelvo::shim::delete_action {

void Diagnostics::line(std::string_view text) const {
  std::string whole(text);
  whole += '\n';
  (void)platform::fs::write_all(fd_, whole);
}

}  // namespace kelvo::shim::delete_action
