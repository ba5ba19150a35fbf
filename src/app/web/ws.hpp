#pragma once
// The event channel: clients connect over WebSocket on "/ws" and then only
// listen; every compression start, success and failure reaches all of them
// as one JSON text message, e.g. {"event":"COMPRESS_START","id":"7"}.
//
// Log lines, all on the module logger "WSAPI": "+++ host:port" (INFO) when a
// client joins, "!!! <read outcome>" (ERROR, "<nil>" after a message) when
// its wait ends, "xxx host:port" (INFO) when it leaves, and
// "~~> map[event:COMPRESS_START id:7]" (INFO) for every event raised.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/web/conn.hpp"

namespace web {

// StartEventChannel creates the connection set and the event queue and
// starts the broadcaster. Idempotent and
// thread-safe; the other operations start the channel themselves if needed.
void StartEventChannel();

// InitEventChannel is the event channel's start-up step: it starts the
// channel and installs onCompressStart, onCompressSuccess and
// onCompressFailed as the task manager's three callbacks. Call it once,
// after task::StartManager.
void InitEventChannel();

// Broadcast logs "~~> %v" with the event and hands it to the broadcaster,
// which sends EncodeJSON(event) as one text message to every client
// connected when it takes the event. Never blocks on clients or on the
// broadcaster; events are taken in the order they were handed over.
// Thread-safe.
void Broadcast(nlohmann::json event);

// The three events, for the image with identifier `id`:
//   {"event":"COMPRESS_START","id":"7"}
//   {"compressedSize":10423,"event":"COMPRESS_SUCCESS","id":"7"}
//   {"error":"COMPRESS_LARGER","event":"COMPRESS_FAILED","id":"7"}
nlohmann::json StartEvent(std::string_view id);
nlohmann::json SuccessEvent(std::string_view id, std::int64_t compressedSize);
nlohmann::json FailedEvent(std::string_view id, std::string_view code);

// RenderEvent writes a value the way the "~~>" line shows it: an object as
// "map[" + "key:value" pairs in ascending key order separated by blanks +
// "]", texts unquoted, lists as "[a b]", null as "<nil>".
std::string RenderEvent(const nlohmann::json& value);

// ServeWebSocket serves the route "/ws". It checks the upgrade request
// (CheckHandshake); a refused one gets its failure answer written raw, the
// connection closed and `ended` called before this returns. An accepted one
// hijacks the connection: once the handler has returned, a WebSocketSession
// takes the connection's stream, answers 101 and runs the endpoint until the
// client's first message, a close frame or a read error, and then calls
// `ended` (so the request line can show the connection's lifetime).
// conn.Status() stays 200 whatever the outcome.
void ServeWebSocket(const Request& req, Conn& conn, std::function<void()> ended);

// CloseEventChannel starts closing every client with status 1001 (going
// away) and returns at once; each logs its "!!!" and "xxx" as it ends.
void CloseEventChannel();

// WaitEventChannelEmpty waits until no client is connected, or until
// `deadline`; true when none is.
bool WaitEventChannelEmpty(std::chrono::steady_clock::time_point deadline);

}  // namespace web
