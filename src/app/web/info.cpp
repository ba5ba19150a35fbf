/*
 * Answers the front end's liveness probe with a fixed JSON acknowledgement.
 */
#include "app/web/info.hpp"

namespace web {

void Info(Context& c) { c.JSON({{"ack", true}}); }

}  // namespace web
