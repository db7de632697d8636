/*
 * Pairs each kind of failure with a fixed message and places the cause, where there is one,
 * beneath it, so the text reads "loading the TAP egress classifier: global tf_dns_burst_ns not
 * found in .rodata".
 */
#include "tap-filter/tap_egress_error.hpp"

#include "tap-filter/loader.hpp"

namespace kelvo::tap_filter {

using platform::Error;

TapEgressError TapEgressError::load_object(Error cause) {
  return {Kind::LoadObject, Error("loading the TAP egress classifier", std::move(cause))};
}

TapEgressError TapEgressError::no_program() {
  return {Kind::NoProgram, Error(std::string("TAP egress classifier object has no program named ") + kProgramName)};
}

TapEgressError TapEgressError::load_program(Error cause) {
  return {Kind::LoadProgram, Error("loading the TAP egress program", std::move(cause))};
}

TapEgressError TapEgressError::attach(Error cause) {
  return {Kind::Attach, Error("attaching the TAP egress classifier", std::move(cause))};
}

}  // namespace kelvo::tap_filter
