#include "platform/rtnetlink/message.hpp"

#include <string>

#include <libmnl/libmnl.h>

namespace kelvo::platform::rtnetlink {

std::optional<std::uint32_t> Attribute::u32() const {
  if (payload.size() != sizeof(std::uint32_t)) return std::nullopt;
  std::uint32_t value;
  std::memcpy(&value, payload.data(), sizeof(value));
  return value;
}

std::string_view Attribute::str() const {
  const std::string_view all(reinterpret_cast<const char*>(payload.data()), payload.size());
  return all.substr(0, all.find('\0'));
}

std::optional<std::vector<Attribute>> parse_attributes(std::span<const std::byte> bytes) {
  std::vector<Attribute> attributes;
  std::size_t at = 0;
  while (bytes.size() - at >= sizeof(nlattr)) {
    nlattr attr;
    std::memcpy(&attr, bytes.data() + at, sizeof(attr));
    if (attr.nla_len < sizeof(nlattr) || attr.nla_len > bytes.size() - at) return std::nullopt;
    attributes.push_back({static_cast<std::uint16_t>(attr.nla_type & NLA_TYPE_MASK),
                          bytes.subspan(at + sizeof(nlattr), attr.nla_len - sizeof(nlattr))});
    at += std::min<std::size_t>(MNL_ALIGN(attr.nla_len), bytes.size() - at);
  }
  if (at != bytes.size()) return std::nullopt;
  return attributes;
}

MessageBuilder::MessageBuilder(std::uint16_t type, std::uint16_t flags) : buffer_(kMaxRequestBytes) {
  nlmsghdr* header = mnl_nlmsg_put_header(buffer_.data());
  header->nlmsg_type = type;
  header->nlmsg_flags = flags;
}

void* MessageBuilder::put_extra_header(std::size_t size) { return mnl_nlmsg_put_extra_header(&header(), size); }

MessageBuilder& MessageBuilder::put(std::uint16_t type, std::span<const std::byte> payload) {
  if (!mnl_attr_put_check(&header(), buffer_.size(), type, payload.size(), payload.data())) overflowed_ = true;
  return *this;
}

MessageBuilder& MessageBuilder::put_u32(std::uint16_t type, std::uint32_t value) {
  if (!mnl_attr_put_u32_check(&header(), buffer_.size(), type, value)) overflowed_ = true;
  return *this;
}

MessageBuilder& MessageBuilder::put_str(std::uint16_t type, std::string_view value) {
  const std::string terminated(value);
  if (!mnl_attr_put_strz_check(&header(), buffer_.size(), type, terminated.c_str())) overflowed_ = true;
  return *this;
}

MessageBuilder::Nest MessageBuilder::begin_nest(std::uint16_t type) {
  const std::size_t offset = header().nlmsg_len;
  if (mnl_attr_nest_start_check(&header(), buffer_.size(), type) == nullptr) overflowed_ = true;
  return {offset};
}

void MessageBuilder::end_nest(Nest nest) {
  if (overflowed_) return;
  mnl_attr_nest_end(&header(), reinterpret_cast<nlattr*>(buffer_.data() + nest.offset));
}

std::span<const std::byte> MessageBuilder::bytes() const { return std::span(buffer_).first(header().nlmsg_len); }

Message::Message(std::span<const std::byte> whole) {
  std::memcpy(&header_, whole.data(), sizeof(header_));
  const auto body = whole.subspan(NLMSG_HDRLEN);
  payload_.assign(body.begin(), body.end());
}

std::optional<std::vector<Attribute>> Message::attributes(std::size_t header_size) const {
  const std::size_t start = NLMSG_ALIGN(header_size);
  if (start > payload_.size()) return std::nullopt;
  return parse_attributes(std::span(payload_).subspan(start));
}

}  // namespace kelvo::platform::rtnetlink
