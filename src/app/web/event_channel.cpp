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

EventChannel::EventChannel()
    : work_(boost::asio::make_work_guard(io_)),
      ioThread_([this] { runIo(); }),
      broadcaster_([this] { foreverDoBroadcast(); }) {}

void EventChannel::runIo() {
  for (;;) {
    try {
      io_.run();
      return;  // only when the work guard is gone, which it never is
    } catch (const std::exception& e) {
      // A handler threw (out of memory); keep serving the other sessions.
      IMGP_ERROR(WSLog(), "event channel: {}", e.what());
    }
  }
}

void EventChannel::Add(const std::shared_ptr<WebSocketSession>& session) {
  std::lock_guard lock(setMu_);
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
    }
    try {
      const auto text = std::make_shared<const std::string>(EncodeJSON(event));
      std::vector<std::weak_ptr<WebSocketSession>> targets;
      {
        std::lock_guard lock(setMu_);
        targets.reserve(sessions_.size());
        for (const auto& [key, session] : sessions_) targets.push_back(session);
      }
      for (const auto& weak : targets) {
        if (auto session = weak.lock()) session->Send(text);
      }
    } catch (const std::exception& e) {
      IMGP_ERROR(WSLog(), "event channel: {}", e.what());
    }
  }
}

}  // namespace web
