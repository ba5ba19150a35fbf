/*
 * Links the task manager's compression callbacks to the WebSocket event channel and serves the
 * "/ws" route. InitEventChannel installs three callbacks that build event objects and pass them to
 * Broadcast, which logs a rendered form of the event and pushes it onto the EventChannel
 * singleton. EventChannel::Get creates that singleton on first use. ServeWebSocket either writes a
 * refusal or hijacks the connection for a WebSocketSession. At shutdown, CloseEventChannel starts
 * closing the clients and WaitEventChannelEmpty polls until none remain.
 */
#include "app/web/ws.hpp"

#include <memory>
#include <thread>

#include "app/task/task_manager.hpp"
#include "app/web/event_channel.hpp"
#include "app/web/log.hpp"
#include "app/web/ws_handshake.hpp"
#include "app/web/ws_session.hpp"

namespace web {
namespace {

// Object keys come from items() in nlohmann::json's sorted order, so an event renders as
// map[event:COMPRESS_START id:7] whatever order it was built in.
void render(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        render(out, member);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ' ';
        first = false;
        render(out, element);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "<nil>";
      break;
    // fmt prints the shortest form that reads back exactly, e.g. 1.5 stays "1.5". The integer and
    // boolean cases use dump, e.g. 10423 or true.
    case nlohmann::json::value_t::number_float:
      out += fmt::format("{}", v.get<double>());
      break;
    default:  // integers and booleans read the same as in JSON
      out += v.dump();
  }
}

// The task manager's callbacks; they run on the worker and return at once.
void onCompressStart(const task::ImagePtr& image) { Broadcast(StartEvent(image->ID)); }
// CompressedSize is read atomically at the moment the callback runs.
void onCompressSuccess(const task::ImagePtr& image) {
  Broadcast(SuccessEvent(image->ID, image->CompressedSize.load()));
}
void onCompressFailed(const task::ImagePtr& image, const util::Error& err) {
  Broadcast(FailedEvent(image->ID, err.Message()));
}

}  // namespace

// Calling Get only for its side effect creates the channel once.
void StartEventChannel() { EventChannel::Get(); }

// task::Manager is dereferenced here, so the manager must already exist.
void InitEventChannel() {
  StartEventChannel();
  task::Manager->OnCompressStart = onCompressStart;
  task::Manager->OnCompressSuccess = onCompressSuccess;
  task::Manager->OnCompressFailed = onCompressFailed;
}

void Broadcast(nlohmann::json event) {
  // The event is rendered before Push, because Push takes it by move.
  IMGP_INFO(WSLog(), "~~> {}", RenderEvent(event));
  EventChannel::Get().Push(std::move(event));
}

nlohmann::json StartEvent(std::string_view id) {
  return nlohmann::json{{"event", "COMPRESS_START"}, {"id", std::string(id)}};
}

nlohmann::json SuccessEvent(std::string_view id, std::int64_t compressedSize) {
  return nlohmann::json{{"event", "COMPRESS_SUCCESS"}, {"id", std::string(id)}, {"compressedSize", compressedSize}};
}

nlohmann::json FailedEvent(std::string_view id, std::string_view code) {
  return nlohmann::json{{"event", "COMPRESS_FAILED"}, {"id", std::string(id)}, {"error", std::string(code)}};
}

std::string RenderEvent(const nlohmann::json& value) {
  std::string out;
  render(out, value);
  return out;
}

void ServeWebSocket(const Request& req, Conn& conn, std::function<void()> ended) {
  const Handshake hs = CheckHandshake(req);
  // A refusal completes synchronously: the raw answer is written, the connection is closed and
  // `ended` runs before the return.
  if (!hs.Accepted) {
    conn.Write(hs.Answer);
    conn.Close();
    if (ended) ended();
    return;
  }
  // The session takes the connection's stream, on the connection's I/O thread,
  // once the handler has returned.
  conn.Hijack([req, remote = conn.RemoteAddress(), protocol = hs.Protocol,
               ended = std::move(ended)](beast::tcp_stream&& stream) mutable {
    std::make_shared<WebSocketSession>(std::move(stream), std::move(remote), std::move(protocol), std::move(ended))
        ->Run(std::move(req));
  });
}

// The size is checked before the deadline, so an empty channel returns true even after the
// deadline has passed. Otherwise it polls every 10 ms.
bool WaitEventChannelEmpty(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (EventChannel::Get().Size() == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Uses close code 1001 (going away).
void CloseEventChannel() { EventChannel::Get().CloseAll(boost::beast::websocket::close_code::going_away); }

}  // namespace web
