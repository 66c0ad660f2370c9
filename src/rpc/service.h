#pragma once
// Service descriptions, handlers and the server-stream interface: what a
// service implementation offers and what a server (the reverse tunnel) needs
// to call it. Plain data; the generated grpc::Service classes are bound to
// grpc::Server and are not used for serving through the tunnel.

#include <google/protobuf/message_lite.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rpc/context.h"
#include "rpc/error.h"
#include "rpc/metadata.h"

namespace rpa::rpc {

// The stream of one call as its handler sees it. Implemented by the tunnel's
// server stream (and by in-memory streams in tests).
// Thread-safety: one task may send while another receives; concurrent
// senders (or receivers) take turns.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  virtual ContextPtr Context() = 0;
  virtual Error SetHeader(const Metadata& md) = 0;
  virtual Error SendHeader(const Metadata& md) = 0;
  virtual void SetTrailer(const Metadata& md) = 0;
  virtual Error SendMsg(const google::protobuf::MessageLite& msg) = 0;
  // Like SendMsg, for a sender that knows that another message follows at
  // once: the transport may hold this one back to send it together with the
  // next (one system call for many small messages). The next SendMsg sends
  // both; use it for the last message of a burst, or nothing may leave.
  virtual Error SendMsgBuffered(const google::protobuf::MessageLite& msg) { return SendMsg(msg); }
  // Receives one message into `msg` (its content is replaced). Returns
  // Error::Eof() once the peer has finished sending.
  virtual Error RecvMsg(google::protobuf::MessageLite* msg) = 0;
  // Keeps this stream object alive while the returned handle is held. A
  // handler whose tasks may still use the stream after the handler has
  // returned (an attach's input task stays in RecvMsg until the call has
  // ended) holds one in each task. Streams owned through a shared_ptr return
  // it; the default, null, suits streams whose owner outlives such tasks.
  virtual std::shared_ptr<void> Retain() { return nullptr; }
  // A receiver of whole request messages that runs on the transport's own
  // thread, for a handler whose receiving task would only pass a message on
  // (an attach writing keystrokes to a terminal): when that task is waiting
  // in RecvMsg with nothing queued, the transport may hand the message's
  // encoded bytes to `fn` instead. `fn` returns true when it has dealt with
  // the message; otherwise the message, which `fn` may have rewritten (to
  // what is left of it), goes to RecvMsg as usual. `fn` must not block.
  // Null removes it; once SetDirectReceiver has returned, the old one no
  // longer runs. Streams without such a path ignore it.
  using DirectReceiver = std::function<bool(std::string& message)>;
  virtual void SetDirectReceiver(DirectReceiver /*fn*/) {}
};

// The server transport stream that a call's context carries, so that code
// holding only the context can set headers and trailers.
class ServerTransportStream {
 public:
  virtual ~ServerTransportStream() = default;
  virtual std::string Method() const = 0;
  virtual Error SetHeader(const Metadata& md) = 0;
  virtual Error SendHeader(const Metadata& md) = 0;
  virtual Error SetTrailer(const Metadata& md) = 0;
};

// Fills a request message from the call; returns the decode error, if any.
using DecodeFunc = std::function<Error(google::protobuf::MessageLite* msg)>;

struct UnaryResult {
  std::unique_ptr<google::protobuf::MessageLite> response;  // null on error
  Error err;
};

// `impl` is the implementation object registered with the service.
using UnaryHandler = std::function<UnaryResult(void* impl, const ContextPtr& ctx, const DecodeFunc& decode)>;
using StreamHandler = std::function<Error(void* impl, ServerStream& stream)>;

struct MethodDesc {
  std::string method_name;
  UnaryHandler handler;
};

struct StreamDesc {
  std::string stream_name;
  StreamHandler handler;
  bool server_streams = false;
  bool client_streams = false;
};

struct ServiceDesc {
  std::string service_name;  // full name, e.g. "robot_pty.PtyService"
  std::string handler_type;  // name of the implementation interface
  std::vector<MethodDesc> methods;
  std::vector<StreamDesc> streams;
  std::string metadata;  // the schema file name
};

// What a server reports of one registered service.
struct MethodInfo {
  std::string name;
  bool is_client_stream = false;
  bool is_server_stream = false;
};
struct ServiceInfo {
  std::vector<MethodInfo> methods;
  std::string metadata;
};
using ServiceInfoMap = std::map<std::string, ServiceInfo>;

// Anything services can be registered on.
class ServiceRegistrar {
 public:
  virtual ~ServiceRegistrar() = default;
  virtual void RegisterService(const ServiceDesc* desc, void* impl) = 0;
};

// Anything that lists its registered services (the reflection service uses it).
class ServiceInfoProvider {
 public:
  virtual ~ServiceInfoProvider() = default;
  virtual ServiceInfoMap GetServiceInfo() const = 0;
};

}  // namespace rpa::rpc
