/*
 * Builds full annotation keys by joining a fixed prefix and a name, with a slash or, under the
 * reverse-domain prefix, a dot.
 */
#include "annotations/keys.hpp"

namespace kelvo::annotations {

std::string annotation_key(std::string_view name) {
  std::string key(kAnnotationPrefix);
  key += '/';
  key += name;
  return key;
}

std::string rnq_host_entries_key() { return std::string(kRnqReverseDomainPrefix) + ".host-entries"; }

std::string rnq_task_volumes_key() { return std::string(kRnqDomainPrefix) + "/task-volumes"; }

}  // namespace kelvo::annotations
