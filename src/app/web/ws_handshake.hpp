#pragma once
// CheckHandshake: the server's checks of a WebSocket upgrade request, in
// this order, each with its failure answer:
//
//   1. HTTP/1.1 GET (405 "bad method" for another method; unreachable
//      through the router, which routes only GET), header Upgrade equal to
//      "websocket" and header Connection holding the token "upgrade", both
//      ignoring case, on HTTP/1.1       400 "not websocket protocol"
//   2. Sec-WebSocket-Key present, not empty and at most 24 characters (the
//      size of a real key)               400 "mismatch challenge/response"
//   3. Sec-WebSocket-Version exactly "13"
//                                        400 + "Sec-WebSocket-Version: 13",
//                                            "missing or bad WebSocket Version"
//   4. "ws://" + Host + target is a valid URI with a host
//                                        400, the parse error's text
//   5. Origin present, not empty, an absolute URI or absolute path
//                                        403, no text
//   6. Origin allowed for a local server (IsAllowedOrigin: loopback http(s)
//      or the file scheme)               403, no text
//   7. at most one sub-protocol in Sec-WebSocket-Protocol (comma-separated,
//      blanks trimmed)                   400, no text
//
// A failure answer is written raw: "HTTP/1.1 %03d %s\r\n", the extra header
// if any, "\r\n", the text; then the connection is closed. The checks are
// at least as strict as Beast's own accept, so an accepted request always
// gets its 101 from Beast. Pure and thread-safe.

#include <string>
#include <string_view>

#include "app/web/conn.hpp"

namespace web {

struct Handshake {
  bool Accepted = false;
  std::string Protocol;  // accepted: the one sub-protocol to echo, or empty
  std::string Answer;    // refused: the exact bytes to write before closing
};

Handshake CheckHandshake(const Request& req);

// FailureAnswer builds "HTTP/1.1 <code> <reason>\r\n<extraHeader>\r\n<text>";
// `extraHeader` is a whole header line with its CRLF, or empty.
std::string FailureAnswer(http::status code, std::string_view extraHeader, std::string_view text);

}  // namespace web
