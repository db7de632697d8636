#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/unique_fd.hpp"
#include "platform/rtnetlink/message.hpp"

// A stand-in for the kernel's end of an rtnetlink socket, on a socketpair:
// records every request and answers by script.
namespace kelvo::platform::rtnetlink::testing {

struct RecordedAttribute {
  std::uint16_t type;
  std::vector<std::byte> payload;

  std::optional<std::uint32_t> u32() const;
  std::string str() const;
  // The attributes nested in this one.
  std::vector<RecordedAttribute> nested() const;
};

struct RecordedRequest {
  nlmsghdr header;
  // The family header (ifinfomsg, tcmsg, ...) as sent.
  std::vector<std::byte> family_header;
  std::vector<RecordedAttribute> attributes;

  template <class Header>
  Header family() const {
    Header header{};
    std::memcpy(&header, family_header.data(), std::min(sizeof(Header), family_header.size()));
    return header;
  }
};

// What the peer does with one request.
class Answer {
 public:
  static Answer ack();
  static Answer error(int errno_value);
  // Each message in a datagram of its own, with the request's sequence
  // number, then NLMSG_DONE when `done`.
  static Answer replies(std::vector<MessageBuilder> messages, bool done);
  // A datagram with another sequence number first, then `then`.
  static Answer stale_first(Answer then);
  static Answer silence();
  // A message whose length says more than its datagram holds.
  static Answer cut_short();
  // A datagram larger than any reply buffer.
  static Answer oversized();

  std::vector<std::vector<std::byte>> datagrams(const nlmsghdr& request) const;

 private:
  enum class Kind { Ack, Error, Replies, Silence, CutShort, Oversized };
  explicit Answer(Kind kind) : kind_(kind) {}

  Kind kind_;
  int errno_ = 0;
  std::vector<MessageBuilder> messages_;
  bool done_ = false;
  bool stale_first_ = false;
};

class ScriptedPeer {
 public:
  // Answers come from `script` in order; requests beyond it get ack().
  explicit ScriptedPeer(std::vector<Answer> script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // The client's end, once.
  fs::UniqueFd take_client_end();

  std::vector<RecordedRequest> requests() const;

 private:
  void serve();

  fs::UniqueFd client_;
  fs::UniqueFd own_;
  mutable std::mutex mutex_;
  std::deque<Answer> script_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

// The size of the family header that requests of `type` carry.
std::size_t family_header_size(std::uint16_t type);

}  // namespace kelvo::platform::rtnetlink::testing
