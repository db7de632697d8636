#pragma once

#include <string>

namespace qiz::forgix::runtime_api {

// A host prefix an operation may store in the config bag; applying an
// endpoint puts it in front of the endpoint's authority.
struct EndpointPrefix {
  std::string prefix;
};

}  // namespace qiz::forgix::runtime_api
