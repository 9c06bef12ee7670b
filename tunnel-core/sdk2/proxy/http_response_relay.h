#pragma once

#include "pkg/conn.h"

namespace tunnelcore::proxy {

// Reads one HTTP/1.1 response from the origin and writes it to the client: the status line, the
// headers and the body with its transfer coding removed. Interim 1xx answers other than 101 are
// skipped. A response to HEAD has no body. The client's connection ends with this response: the
// origin's Transfer-Encoding, Connection and Keep-Alive fields and those its Connection fields
// name are left out, and "Connection: close" is added.
Status RelayHttpResponse(Reader& origin, Writer& client, bool head_request);

}  // namespace tunnelcore::proxy
