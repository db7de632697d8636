#include "crypto/testing/seams/scripted_source.hpp"

#include <algorithm>

#include "crypto/qiz-lc/crypto/fipsmodule/rand/fatal.hpp"

namespace qiz::lc::rand {
namespace {

thread_local ScriptedSource* scripted_source = nullptr;

void take_scripted(std::uint8_t* out, std::size_t len, const std::uint8_t* additional) {
  ScriptedSource* source = scripted_source;
  source->lengths.push_back(len);
  auto& recorded = source->additional.emplace_back();
  if (additional != nullptr) {
    recorded.emplace();
    std::copy_n(additional, kAdditionalDataLen, recorded->begin());
  }
  if (source->script.size() - source->consumed < len) {
    fail("scripted source ran out");
  }
  std::copy_n(source->script.begin() + static_cast<std::ptrdiff_t>(source->consumed), len, out);
  source->consumed += len;
}

}  // namespace

ScriptedSource* set_thread_scripted_source(ScriptedSource* source) {
  ScriptedSource* previous = scripted_source;
  scripted_source = source;
  thread_bytes_override = source == nullptr ? nullptr : &take_scripted;
  return previous;
}

}  // namespace qiz::lc::rand
