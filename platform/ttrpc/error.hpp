#pragma once

#include <expected>
#include <string>

#include "platform/ttrpc/status.hpp"

namespace kelvo::platform::ttrpc {

// What a ttrpc call or stream operation fails with.
class TtrpcError {
 public:
  enum class Kind {
    Socket,        // the connection could not be made or used: "socket err: <text>"
    RpcStatus,     // the peer answered with a status: "rpc status: <status>"
    Os,            // an operating-system error on the connection
    LocalClosed,   // this side closed the stream or connection
    RemoteClosed,  // the peer closed the stream
    Eof,           // the peer closed the connection
    Others,        // everything else: "ttrpc err: <text>"
  };

  static TtrpcError socket(std::string text) { return TtrpcError(Kind::Socket, std::move(text)); }
  static TtrpcError rpc_status(Status status);
  static TtrpcError os(int error_number);
  static TtrpcError local_closed() { return TtrpcError(Kind::LocalClosed, {}); }
  static TtrpcError remote_closed() { return TtrpcError(Kind::RemoteClosed, {}); }
  static TtrpcError eof() { return TtrpcError(Kind::Eof, {}); }
  static TtrpcError others(std::string text) { return TtrpcError(Kind::Others, std::move(text)); }

  Kind kind() const { return kind_; }
  // The peer's status (RpcStatus only).
  const Status& status() const { return status_; }
  // The error number (Os only).
  int os_error() const { return os_error_; }
  // The carried text (Socket and Others).
  const std::string& text() const { return text_; }

  std::string to_string() const;

 private:
  TtrpcError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  Status status_;
  int os_error_ = 0;
};

template <class T>
using TtrpcResult = std::expected<T, TtrpcError>;

}  // namespace kelvo::platform::ttrpc
