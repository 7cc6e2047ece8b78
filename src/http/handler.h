// Handler: answers one request.
#pragma once

#include <functional>

#include "http/request.h"
#include "http/response_writer.h"

namespace mirebeck::http {

using Handler = std::function<void(const HttpRequest&, ResponseWriter&)>;

}  // namespace mirebeck::http
