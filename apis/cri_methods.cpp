#include "apis/cri_methods.hpp"

#include "cri/runtime/v1/api.pb.h"

namespace kelvo::apis {

const google::protobuf::MethodDescriptor* find_cri_method(const std::string& full_name) {
  // A message's descriptor registers its file before the pool is searched.
  return runtime::v1::VersionRequest::descriptor()->file()->pool()->FindMethodByName(full_name);
}

}  // namespace kelvo::apis
