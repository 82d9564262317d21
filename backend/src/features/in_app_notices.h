#pragma once

// In-app notices: the operator's way to post one (the backend executable's
// `post-notice` command and the tests) next to the RPCs of the feature.

#include "server/server.h"

#include <optional>
#include <string>

namespace velmora::server {

struct InAppNotice {
    std::string title;
    std::string message;
    std::string icon = "notifications";
    std::string color = "#3B82F6";
};

// Posts a notice to the account with `email` (case-insensitive), or to every
// account when `email` is none. Answers the notice's id. Throws
// std::invalid_argument for an unknown e-mail address or an empty title.
std::string postInAppNotice(Server &server, const std::optional<std::string> &email, const InAppNotice &notice);

} // namespace velmora::server
