#pragma once
// EventChannel: what the event-channel clients share. The connection set,
// the queue of events waiting for the broadcaster and the broadcaster thread
// (foreverDoBroadcast). The sessions themselves run on the HTTP server's
// io_context. One instance for the process, created on first use and never
// destroyed. Thread-safe.

#include <boost/beast/websocket/rfc6455.hpp>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace web {

class WebSocketSession;

class EventChannel {
 public:
  static EventChannel& Get();

  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // Add and Remove keep the connection set; each takes the set's lock only
  // for the change.
  void Add(const std::shared_ptr<WebSocketSession>& session);
  void Remove(const WebSocketSession* session);

  // Size is the number of connections in the set.
  std::size_t Size();

  // CloseAll starts the closing handshake of every connection in the set
  // with `code` and returns at once.
  void CloseAll(boost::beast::websocket::close_code code);

  // Push hands an event to the broadcaster and returns at once; the queue
  // has no bound. Events go out in the order they were pushed.
  void Push(nlohmann::json event);

  // WaitIdle returns once every event pushed so far has been handed to the
  // sessions and the broadcaster holds none of them. While it broadcasts,
  // the broadcaster shares the sessions it sends to; a server must not be
  // destroyed before then, or a session could end after its I/O context
  // (a server in a test: the process itself never destroys its server).
  void WaitIdle();

 private:
  EventChannel();
  ~EventChannel() = default;

  // foreverDoBroadcast takes each event in turn, copies the connection set
  // under its lock and posts the event's JSON text to every session; it
  // never waits for one. A failed send, or a session that falls behind, is
  // the session's business. Never returns.
  void foreverDoBroadcast();

  std::vector<std::shared_ptr<WebSocketSession>> snapshot();

  std::mutex setMu_;
  std::unordered_map<const WebSocketSession*, std::weak_ptr<WebSocketSession>> sessions_;

  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<nlohmann::json> queue_;
  bool busy_ = false;  // an event is being handed out
  std::condition_variable idleCv_;

  std::thread broadcaster_;
};

}  // namespace web
