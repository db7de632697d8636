#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qiz::forgix::types {

// A name given as a template argument: SharedHandle<TimeSource, "SharedTimeSource">.
template <std::size_t N>
struct HandleName {
  constexpr HandleName(const char (&text)[N]) { std::copy_n(text, N, chars); }
  constexpr std::string_view view() const { return {chars, N - 1}; }
  char chars[N];
};

// A shared, reference-counted handle to a component implementing
// `Interface`, which renders itself through its `debug()`. The handle
// renders as a one-field wrapper with its name around the component.
template <class Interface, HandleName Name>
class SharedHandle {
 public:
  explicit SharedHandle(std::shared_ptr<const Interface> component) : component_(std::move(component)) {}

  template <class Component, class... Args>
  static SharedHandle make(Args&&... args) {
    return SharedHandle(std::make_shared<const Component>(std::forward<Args>(args)...));
  }

  const Interface& operator*() const { return *component_; }
  const Interface* operator->() const { return component_.get(); }
  const std::shared_ptr<const Interface>& shared() const { return component_; }

  friend bool operator==(const SharedHandle& a, const SharedHandle& b) { return a.component_ == b.component_; }
  friend std::string debug_text(const SharedHandle& handle) {
    return std::string(Name.view()) + "(" + handle.component_->debug() + ")";
  }

 private:
  std::shared_ptr<const Interface> component_;
};

}  // namespace qiz::forgix::types
