#pragma once
// EventChannel: what the event-channel clients share. The connection set,
// the queue of events waiting for the broadcaster, the broadcaster thread
// (foreverDoBroadcast) and the io_context, with its one thread, that runs
// every WebSocket session. One instance for the process, created on first
// use and never destroyed. Thread-safe.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace web {

class WebSocketSession;

class EventChannel {
 public:
  static EventChannel& Get();

  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // Io runs the sessions; its thread lives as long as the process.
  boost::asio::io_context& Io() { return io_; }

  // Add and Remove keep the connection set; each takes the set's lock only
  // for the change.
  void Add(const std::shared_ptr<WebSocketSession>& session);
  void Remove(const WebSocketSession* session);

  // Push hands an event to the broadcaster and returns at once; the queue
  // has no bound. Events go out in the order they were pushed.
  void Push(nlohmann::json event);

 private:
  EventChannel();
  ~EventChannel() = default;

  // foreverDoBroadcast takes each event in turn, copies the connection set
  // under its lock and queues the event's JSON text on every session; a
  // failed send is the session's business. Never returns.
  void foreverDoBroadcast();
  void runIo();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;

  std::mutex setMu_;
  std::unordered_map<const WebSocketSession*, std::weak_ptr<WebSocketSession>> sessions_;

  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<nlohmann::json> queue_;

  std::thread ioThread_;
  std::thread broadcaster_;
};

}  // namespace web
