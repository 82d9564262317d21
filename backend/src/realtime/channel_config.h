#pragma once

// What a client's join asks for, read from its payload as the platform's
// server reads it: the token its channel is joined with, and the
// `postgres_changes` bindings of its config, each with the id the reply
// echoes. And the token an `access_token` message hands a joined channel.
// Nothing here looks at a socket, an account or the delivery index.

#include "realtime/change_filter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::server {

struct Binding {
    std::int64_t id = 0;
    std::string event;    // INSERT, UPDATE, DELETE or *
    std::string table;
    std::optional<ChangeFilter> filter;
    bool active = false;  // false when the table or filter was refused
    bool anonReadable = false;   // the table lets callers without an account read rows
    // Its places among the socket's bindings: an `in` filter takes one for
    // each item, as the index holds it once for each.
    std::size_t places() const { return filter && filter->op == FilterOp::In ? std::max<std::size_t>(1, filter->operands.size()) : 1; }
    // No filter value narrows it (no filter, neq or an order): every change
    // of its table that its holder may see walks it.
    bool unnarrowed() const { return !filter || (filter->op != FilterOp::Eq && filter->op != FilterOp::In); }
};

// A published table as a join needs it: whether callers without an account
// may read its rows, and its columns' types.
struct PublishedColumns {
    bool allowAnon = false;
    ColumnTypeOf columnType;
};
// The published table of a name (in the public schema); nullopt when none is.
using PublishedLookup = std::function<std::optional<PublishedColumns>(const std::string &table)>;

struct ChannelConfig {
    std::string error;                 // the join is refused with this reason; nothing else is set
    std::vector<Binding> bindings;
    nlohmann::json echoed = nlohmann::json::array();   // the bindings as the reply echoes them, with their ids
    bool asked = false;                // the config named postgres_changes (the reply is followed by a system message)
    std::string refusal;               // a binding was refused (inactive): the system message says why
};

// The bindings a join's payload asks for, at most `bindingsPerChannel`.
ChannelConfig readChannelConfig(const nlohmann::json &payload, std::size_t bindingsPerChannel, const PublishedLookup &published);

// The token a channel is joined with: the payload's `access_token` (or
// `user_token`), else the socket's API key.
std::string joinToken(const nlohmann::json &payload, const std::string &socketToken);

// The token an `access_token` message hands a channel holding `current`:
// nullopt when it is to be ignored (none, not text, the same again, or an
// API key).
std::optional<std::string> tokenUpdate(const nlohmann::json &payload, const std::string &current);

} // namespace velmora::server
