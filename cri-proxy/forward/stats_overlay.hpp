#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include "cri-proxy/storage_stats_cache.hpp"
#include "cri/runtime/v1/api.pb.h"

namespace kelvo::cri_proxy::forward {

// Puts the cached writable-layer figures into every entry of `stats` whose
// container the cache knows, in place, under one hold of the cache. An entry
// without attributes or of an unknown container is left as it is; a missing
// writable layer is created with timestamp 0 and no fs_id.
void apply_storage_stats(const StorageStatsCache& cache,
                         google::protobuf::RepeatedPtrField<runtime::v1::ContainerStats>& stats);

// The same for a single entry.
void apply_storage_stats(const StorageStatsCache& cache, runtime::v1::ContainerStats& stats);

}  // namespace kelvo::cri_proxy::forward
