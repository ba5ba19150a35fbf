#pragma once
// JSON in and out of the HTTP API and the event channel.
//
// EncodeJSON writes the compact text the front end receives: object keys in
// ascending byte order, "<", ">", "&", U+2028 and U+2029 escaped, invalid
// UTF-8 repaired. The request decoders read the first JSON value of a body
// the lenient way the front end relies on: trailing data ignored, keys
// matched without regard to case, unknown keys skipped. All functions here
// are pure and thread-safe.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "app/util/error.hpp"
#include "app/web/conn.hpp"

namespace web {

// EncodeJSON renders `value` compactly. Never throws:
// - object keys come out in ascending byte order (nlohmann's default map);
// - in strings "<", ">", "&" become \u003c, \u003e, \u0026, U+2028 and U+2029
//   become \u2028 and \u2029, control characters are escaped, and every byte
//   that is not part of valid UTF-8 is written as \ufffd;
// - floats use the shortest text that reads back the same (exponent form
//   below 1e-6 and from 1e21 on); NaN and infinities, which JSON cannot
//   hold, are written as null; binary values as a list of byte values.
std::string EncodeJSON(const nlohmann::json& value);

// AppendJSONString appends `text` as a JSON string, quoted and escaped as
// EncodeJSON escapes strings. For answers written without a JSON tree.
void AppendJSONString(std::string& out, std::string_view text);

// JSONTextAnswer is the 200 answer whose body is the JSON text `encoded`
// and a newline.
http::response<http::string_body> JSONTextAnswer(const Request& req, std::string encoded);

// JSONAnswer is the 200 answer carrying `value`: Content-Type
// "application/json; charset=utf-8", body EncodeJSON(value) and a newline,
// keep-alive as the request asked.
http::response<http::string_body> JSONAnswer(const Request& req, const nlohmann::json& value);

// PathList is the body of "/include".
struct PathList {
  std::vector<std::string> Paths;  // JSON key "paths"
};

// IDList is the body of "/remove", "/restore" and "/compress".
struct IDList {
  std::vector<std::string> IDs;  // JSON key "ids"
};

// DecodePathList and DecodeIDList read the first JSON value of `body`;
// anything after it is ignored. The value must be an object or null (null
// gives the empty record). A key matches the field whatever its letter case
// ("IDS" fills IDs); when several keys match, the last one in the object
// wins; unknown keys are ignored. A missing key or null leaves the list
// empty; a null element becomes the empty text. Bytes that are not valid
// UTF-8 read as U+FFFD. Errors: an empty body ("EOF"), text that is not JSON,
// or a value of the wrong type (a non-object body, "paths":"x", a list
// holding a non-text). No JSON tree is built: a first pass over the body
// checks it and measures the list that wins, the second fills a vector of
// exactly that size, so a body of N bytes decodes into at most about
// 11 × N bytes (see BodyCost).
util::Result<PathList> DecodePathList(std::string_view body);
util::Result<IDList> DecodeIDList(std::string_view body);

// ToValidUTF8 returns `text` with every byte that is not part of a valid
// UTF-8 sequence replaced by U+FFFD (one replacement per bad byte).
std::string ToValidUTF8(std::string_view text);

}  // namespace web
