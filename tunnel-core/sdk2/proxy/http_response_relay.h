#pragma once

#include "pkg/conn.h"

namespace tunnelcore::proxy {

// Reads one HTTP/1.1 response from the origin and writes it to the client: the status line, the
// headers (without Transfer-Encoding) and the body with its transfer coding removed. Interim 1xx
// answers other than 101 are skipped. A response to HEAD has no body.
Status RelayHttpResponse(Reader& origin, Writer& client, bool head_request);

}  // namespace tunnelcore::proxy
