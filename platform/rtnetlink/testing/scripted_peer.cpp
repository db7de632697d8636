#include "platform/rtnetlink/testing/scripted_peer.hpp"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <stdexcept>

namespace kelvo::platform::rtnetlink::testing {

namespace {

std::vector<RecordedAttribute> record(const std::vector<Attribute>& attributes) {
  std::vector<RecordedAttribute> recorded;
  for (const auto& attribute : attributes) {
    recorded.push_back({attribute.type, {attribute.payload.begin(), attribute.payload.end()}});
  }
  return recorded;
}

std::vector<std::byte> as_datagram(const MessageBuilder& message, std::uint32_t seq) {
  std::vector<std::byte> bytes(message.bytes().begin(), message.bytes().end());
  reinterpret_cast<nlmsghdr*>(bytes.data())->nlmsg_seq = seq;
  return bytes;
}

MessageBuilder error_message(int errno_value, const nlmsghdr& request) {
  MessageBuilder message(NLMSG_ERROR, 0);
  auto& error = message.put_header<nlmsgerr>();
  error.error = -errno_value;
  error.msg = request;
  return message;
}

}  // namespace

std::optional<std::uint32_t> RecordedAttribute::u32() const { return Attribute{type, payload}.u32(); }

std::string RecordedAttribute::str() const { return std::string(Attribute{type, payload}.str()); }

std::vector<RecordedAttribute> RecordedAttribute::nested() const {
  auto inner = parse_attributes(payload);
  if (!inner) throw std::runtime_error("malformed nested attributes");
  return record(*inner);
}

Answer Answer::ack() { return Answer(Kind::Ack); }

Answer Answer::error(int errno_value) {
  Answer answer(Kind::Error);
  answer.errno_ = errno_value;
  return answer;
}

Answer Answer::replies(std::vector<MessageBuilder> messages, bool done) {
  Answer answer(Kind::Replies);
  answer.messages_ = std::move(messages);
  answer.done_ = done;
  return answer;
}

Answer Answer::stale_first(Answer then) {
  Answer answer = std::move(then);
  answer.stale_first_ = true;
  return answer;
}

Answer Answer::silence() { return Answer(Kind::Silence); }
Answer Answer::cut_short() { return Answer(Kind::CutShort); }
Answer Answer::oversized() { return Answer(Kind::Oversized); }

std::vector<std::vector<std::byte>> Answer::datagrams(const nlmsghdr& request) const {
  std::vector<std::vector<std::byte>> out;
  const std::uint32_t seq = request.nlmsg_seq;
  if (stale_first_) {
    out.push_back(as_datagram(error_message(0, request), seq + 1000));
  }
  switch (kind_) {
    case Kind::Ack:
      out.push_back(as_datagram(error_message(0, request), seq));
      break;
    case Kind::Error:
      out.push_back(as_datagram(error_message(errno_, request), seq));
      break;
    case Kind::Replies:
      for (const auto& message : messages_) out.push_back(as_datagram(message, seq));
      if (done_) out.push_back(as_datagram(MessageBuilder(NLMSG_DONE, NLM_F_MULTI), seq));
      break;
    case Kind::Silence:
      break;
    case Kind::CutShort: {
      auto bytes = as_datagram(error_message(0, request), seq);
      reinterpret_cast<nlmsghdr*>(bytes.data())->nlmsg_len += 64;
      out.push_back(std::move(bytes));
      break;
    }
    case Kind::Oversized:
      out.emplace_back(256 * 1024);
      break;
  }
  return out;
}

ScriptedPeer::ScriptedPeer(std::vector<Answer> script) : script_(script.begin(), script.end()) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair failed");
  client_.reset(ends[0]);
  own_.reset(ends[1]);
  const int big = 1 << 20;
  ::setsockopt(own_.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  thread_ = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  ::shutdown(own_.get(), SHUT_RDWR);
  thread_.join();
}

fs::UniqueFd ScriptedPeer::take_client_end() { return std::move(client_); }

std::vector<RecordedRequest> ScriptedPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedPeer::serve() {
  std::vector<std::byte> buffer(kMaxRequestBytes);
  for (;;) {
    const ssize_t got = ::recv(own_.get(), buffer.data(), buffer.size(), 0);
    if (got < static_cast<ssize_t>(NLMSG_HDRLEN)) return;
    const Message request(std::span<const std::byte>(buffer).first(static_cast<std::size_t>(got)));
    const std::size_t header_size = family_header_size(request.type());
    RecordedRequest recorded{request.header(), {}, {}};
    const auto payload = request.payload();
    recorded.family_header.assign(payload.begin(), payload.begin() + std::min(header_size, payload.size()));
    if (auto attributes = request.attributes(header_size)) recorded.attributes = record(*attributes);

    std::optional<Answer> answer;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(recorded));
      if (!script_.empty()) {
        answer = std::move(script_.front());
        script_.pop_front();
      }
    }
    for (const auto& datagram : answer.value_or(Answer::ack()).datagrams(request.header())) {
      if (::send(own_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0) return;
    }
  }
}

std::size_t family_header_size(std::uint16_t type) {
  if (type >= RTM_NEWLINK && type <= RTM_SETLINK) return sizeof(ifinfomsg);
  if (type >= RTM_NEWADDR && type <= RTM_GETADDR) return sizeof(ifaddrmsg);
  if (type >= RTM_NEWROUTE && type <= RTM_GETROUTE) return sizeof(rtmsg);
  if (type >= RTM_NEWNEIGH && type <= RTM_GETNEIGH) return sizeof(ndmsg);
  if (type >= RTM_NEWQDISC && type <= RTM_GETTFILTER) return sizeof(tcmsg);
  return 0;
}

}  // namespace kelvo::platform::rtnetlink::testing
