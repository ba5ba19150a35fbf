#pragma once
// Failures: GET "/failures" answers {"failures":{"7":"COMPRESS_LARGER",...}},
// the code of the last failed compression of every registered image whose
// last compression failed, by identifier (keys in ascending byte order). It
// lets a client that connects late, or reconnects, show why an image is not
// compressed, since events are not replayed.

#include "app/web/context.hpp"

namespace web {

void Failures(Context& c);

}  // namespace web
