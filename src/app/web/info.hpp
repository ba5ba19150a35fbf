#pragma once
// Info: the liveness probe of the front end.

#include "app/web/context.hpp"

namespace web {

// Info answers {"ack":true}.
void Info(Context& c);

}  // namespace web
