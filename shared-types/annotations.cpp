#include "shared-types/annotations.hpp"

namespace kelvo::shared_types {

std::string annotation_key(std::string_view name) {
  std::string key(kAnnotationPrefix);
  key += '/';
  key += name;
  return key;
}

}  // namespace kelvo::shared_types
