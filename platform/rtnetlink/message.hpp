#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// Netlink messages as the rtnetlink client sends and receives them.
namespace kelvo::platform::rtnetlink {

// The largest request this client builds.
inline constexpr std::size_t kMaxRequestBytes = 4096;

// One attribute: its type (flag bits stripped) and payload, pointing into the
// message it came from.
struct Attribute {
  std::uint16_t type;
  std::span<const std::byte> payload;

  std::optional<std::uint32_t> u32() const;
  // The payload up to its first NUL.
  std::string_view str() const;
};

// The attributes in `bytes`, in order; nullopt when one overruns the range.
std::optional<std::vector<Attribute>> parse_attributes(std::span<const std::byte> bytes);

// A request on libmnl: the netlink header, then the family header, then attributes.
class MessageBuilder {
 public:
  MessageBuilder(std::uint16_t type, std::uint16_t flags);

  // The family header right after the netlink header, zero-filled; call once, before any attribute.
  template <class Header>
  Header& put_header() {
    return *static_cast<Header*>(put_extra_header(sizeof(Header)));
  }

  MessageBuilder& put(std::uint16_t type, std::span<const std::byte> payload);
  MessageBuilder& put_u32(std::uint16_t type, std::uint32_t value);
  // A NUL-terminated string.
  MessageBuilder& put_str(std::uint16_t type, std::string_view value);

  // Attributes put between these two are nested in an attribute of `type`.
  struct Nest {
    std::size_t offset;
  };
  Nest begin_nest(std::uint16_t type);
  void end_nest(Nest nest);

  // Whether an attribute did not fit in kMaxRequestBytes (it was left out).
  bool overflowed() const { return overflowed_; }

  nlmsghdr& header() { return *reinterpret_cast<nlmsghdr*>(buffer_.data()); }
  const nlmsghdr& header() const { return *reinterpret_cast<const nlmsghdr*>(buffer_.data()); }
  std::span<const std::byte> bytes() const;

 private:
  void* put_extra_header(std::size_t size);

  std::vector<std::byte> buffer_;
  bool overflowed_ = false;
};

// A message received: its netlink header and its bytes after that header.
class Message {
 public:
  explicit Message(std::span<const std::byte> whole);

  const nlmsghdr& header() const { return header_; }
  std::uint16_t type() const { return header_.nlmsg_type; }
  std::span<const std::byte> payload() const { return payload_; }

  // A copy of the family header at the start of the payload; nullopt when too short.
  template <class Header>
  std::optional<Header> family_header() const {
    if (payload_.size() < sizeof(Header)) return std::nullopt;
    Header header;
    std::memcpy(&header, payload_.data(), sizeof(Header));
    return header;
  }

  // The attributes after a family header of `header_size` bytes.
  std::optional<std::vector<Attribute>> attributes(std::size_t header_size) const;

 private:
  nlmsghdr header_;
  std::vector<std::byte> payload_;
};

}  // namespace kelvo::platform::rtnetlink
