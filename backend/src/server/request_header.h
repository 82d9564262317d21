#pragma once

// A request's header as the server reads it: target split into the path
// (percent-decoded) and the query, header names in lower case, a header
// sent more than once as its values joined by ", ".

#include "core/http_types.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <string>

namespace velmora::server {

HttpRequest requestFromHeader(const boost::beast::http::request<boost::beast::http::empty_body> &h, const std::string &remote);

} // namespace velmora::server
