/*
 * Gives an integrity mode its fixed text name; a value outside the enumerators also comes out as
 * "none".
 */
#include "shim/vm/launch_config.hpp"

namespace kelvo::shim::vm {

std::string_view integrity_mode_name(IntegrityMode mode) {
  switch (mode) {
    case IntegrityMode::None: return "none";
    case IntegrityMode::IntegrityDisk: return "integrity-disk";
    case IntegrityMode::IntegrityMemory: return "integrity-memory";
  }
  return "none";
}

}  // namespace kelvo::shim::vm
