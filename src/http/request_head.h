// CheckRequestHead: what a request's header section must satisfy before any
// of its body is read. The body must be framed one way only: a
// Transfer-Encoding ending in a single "chunked", or a Content-Length, never
// both, and no Transfer-Encoding at all from an HTTP/1.0 client (RFC 9112,
// section 6). An HTTP/1.1 request carries exactly one Host field, and every
// Host field holds host[:port] as RFC 3986 writes it (RFC 9112, section 3.2).
#pragma once

#include "http/message.h"

namespace mirebeck::http {

// 0 when the request may go on; otherwise the status to refuse it with
// before closing the connection: 400, or 501 when a transfer coding other
// than "chunked" is applied (none is implemented here).
int CheckRequestHead(const BeastRequest& head);

}  // namespace mirebeck::http
