/*
 * Keeps the set of WebSocket sessions and one broadcaster thread that drains an unbounded event
 * queue. Push appends under queueMu_ and wakes the broadcaster. The broadcaster encodes each event
 * once, shares that text with every session still alive in a snapshot, then clears busy_ and wakes
 * WaitIdle. The set holds weak pointers keyed by address, so it never keeps a session alive.
 */
#include "app/web/event_channel.hpp"

#include <exception>
#include <string>
#include <vector>

#include "app/web/json.hpp"
#include "app/web/log.hpp"
#include "app/web/ws_session.hpp"

namespace web {

EventChannel& EventChannel::Get() {
  // Never destroyed: sessions and the broadcaster may still run while the
  // process exits.
  static EventChannel* channel = new EventChannel;
  return *channel;
}

// broadcaster_ is the last member, so the mutexes, queue and set already exist when the thread
// starts.
EventChannel::EventChannel() : broadcaster_([this] { foreverDoBroadcast(); }) {}

std::vector<std::shared_ptr<WebSocketSession>> EventChannel::snapshot() {
  std::vector<std::weak_ptr<WebSocketSession>> weak;
  {
    std::lock_guard lock(setMu_);
    weak.reserve(sessions_.size());
    for (const auto& [key, session] : sessions_) weak.push_back(session);
  }
  // Locking the weak pointers outside the set's lock: a session that ends
  // now takes the lock in its destructor.
  std::vector<std::shared_ptr<WebSocketSession>> out;
  out.reserve(weak.size());
  for (const auto& w : weak) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

std::size_t EventChannel::Size() {
  std::lock_guard lock(setMu_);
  return sessions_.size();
}

void EventChannel::CloseAll(boost::beast::websocket::close_code code) {
  for (const auto& session : snapshot()) session->Close(code);
}

void EventChannel::Add(const std::shared_ptr<WebSocketSession>& session) {
  std::lock_guard lock(setMu_);
  // emplace leaves an entry already present for the same address unchanged.
  sessions_.emplace(session.get(), session);
}

void EventChannel::Remove(const WebSocketSession* session) {
  std::lock_guard lock(setMu_);
  sessions_.erase(session);
}

void EventChannel::Push(nlohmann::json event) {
  {
    std::lock_guard lock(queueMu_);
    queue_.push_back(std::move(event));
  }
  queueCv_.notify_one();
}

void EventChannel::foreverDoBroadcast() {
  for (;;) {
    nlohmann::json event;
    {
      std::unique_lock lock(queueMu_);
      queueCv_.wait(lock, [this] { return !queue_.empty(); });
      event = std::move(queue_.front());
      queue_.pop_front();
      // busy_ is set under the lock that popped the event, so WaitIdle cannot see an empty queue
      // while this event is still unsent.
      busy_ = true;
    }
    try {
      const auto text = std::make_shared<const std::string>(EncodeJSON(event));
      for (const auto& session : snapshot()) session->Send(text);
    } catch (const std::exception& e) {
      IMGP_ERROR(WSLog(), "event channel: {}", e.what());
    }
    {
      std::lock_guard lock(queueMu_);  // the snapshot is gone by now
      busy_ = false;
    }
    idleCv_.notify_all();
  }
}

void EventChannel::WaitIdle() {
  std::unique_lock lock(queueMu_);
  idleCv_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

}  // namespace web
