#pragma once

// The realtime endpoint (/realtime/v1/websocket on the server's own port):
// Phoenix channels carrying `postgres_changes` of the published tables, in
// JSON frames of protocol version 1.0.0 (objects) or 2.0.0 (arrays
// [join_ref, ref, topic, event, payload]), as the `vsn` query parameter asks
// (1.0.0 when it is absent).
//
// Changes are captured by triggers that the service puts on each published
// table; while a binding on the table is held, they record what delivery
// needs in a connection-local log: the columns the table's rule and audience
// read, the new and old row as JSON (of a deleted row its primary key), a
// row too large for one message cut as the platform cuts it
// (ServerOptions::realtimeMaxRecordBytes), and who wrote it. A change of a
// table nobody is bound to costs its write only the test of a counter. One
// transaction's changes are held up to a bound in bytes and rows
// (realtimeMaxCaptureBytesPerTransaction, ...RowsPerTransaction, counted
// with the log through savepoints and rollbacks); past it the rest are not
// held and the channels bound on their tables are told, as below. Once the
// writing transaction has committed (the database lock is free again) the
// log is read in batches, each briefly under the lock, its memory given back
// after, on a thread of the service's own, and each change waits by its
// writer (the account whose request wrote it, else the request's client
// address; see ChangeWriterScope). A second thread takes one change of each
// writer in turn, finds the holders (accounts, the service key, the public
// key alone by client address) that may see it and that hold a binding it
// matches, and queues it for each of them; a third serves those queues one
// change of each holder in turn, without the lock. What waits is bounded in
// bytes, each writer and each holder a share of one pool
// (ServerOptions::realtimeMaxPendingChange*): past a holder's share, what
// waits for it is dropped and its channels on the tables of what was dropped
// end with a `system` error "Too many messages per second"; past a writer's
// share, what waits of its changes is dropped and the holders that may see
// one of them are told so on its table. Bindings are indexed by table, holder, filter column, operator and
// operand, so a change looks only at the bindings that can match it: a
// channel receives it when a binding matches the table, the event and the
// binding's filter (`col=op.value`, see change_filter.h), when its token's
// session still exists, and when that token may read the row under the
// table's select rule (the same SQL condition as the REST row rule, checked
// on a read connection over the captured row, once per change and caller).
// Channels of ended sessions are ended on the sockets' threads, never
// behind changes.

#include "rest/rest_engine.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::server {

class Server;

// A table whose changes realtime subscribers may receive. `selectRule` is an
// SQL condition over the table's own columns with the parameters :uid,
// :role, :email and :aal, as in RowRule::select; anonymous callers see no
// row unless `allowAnon` is set; service_role sees every row.
// `audience`, when set, is an SQL query answering the user ids of every
// account the select rule may let see a row, the row's owner first, in
// which the table's name stands for the changed row alone (e.g.
// "SELECT user_id FROM notes"): a change is then offered only to those
// accounts' channels (and the service key's), and never walks the bindings
// of accounts that could not see it. Without it, every holder's bindings on
// the table are walked.
struct PublishedTable {
    std::string name;
    std::string selectRule;
    bool allowAnon = false;
    std::string audience;
};

// Whom the changes written on this thread are counted against while the
// scope lives: the writing account, or the client address of a request
// without one (see changeWriter). Changes of one writer wait for their
// turn beside the others' on their way to the subscribers, so one writer's
// flood delays another's change by one change, not by the flood. Scopes
// nest; a write outside any is the server's own.
class ChangeWriterScope {
public:
    explicit ChangeWriterScope(std::string writer);
    ~ChangeWriterScope();
    ChangeWriterScope(const ChangeWriterScope &) = delete;
    ChangeWriterScope &operator=(const ChangeWriterScope &) = delete;

private:
    std::string previous_;
};

// The writer a request's changes count against: its account, else its
// client address (`caller` null: not known yet).
std::string changeWriter(const Caller *caller, const std::string &remoteAddress);

class RealtimeService {
public:
    explicit RealtimeService(Server &server);
    ~RealtimeService();
    RealtimeService(const RealtimeService &) = delete;
    RealtimeService &operator=(const RealtimeService &) = delete;

    // Adds a table to the published list. Features call this at start.
    // Throws std::invalid_argument for a table the schema does not have.
    void publishTable(const PublishedTable &table);

    // Takes over an upgrade request's connection (its descriptor, released
    // by the HTTP side) onto the service's own threads and serves it until
    // it closes, or refuses the upgrade over the caps. `request` is the
    // upgrade request (its header only), `remoteAddress` the client's
    // address. A socket that stays silent (no frame, no ping) for
    // ServerOptions::realtimeIdleTimeoutMs is closed.
    void adopt(const boost::asio::ip::tcp &protocol, boost::asio::ip::tcp::socket::native_handle_type socket,
               const boost::beast::http::request<boost::beast::http::empty_body> &request, const std::string &remoteAddress);

    // Sessions (and users, with all their sessions) that a committed
    // transaction removed: the channels joined with their tokens end at once
    // (a `system` error, then phx_close), and a socket left without a
    // channel by it is closed. Cheap; called under the database lock.
    void sessionsEnded(std::vector<std::string> sessionIds, std::vector<std::string> userIds);

    // Closes every realtime socket at once, without a closing handshake
    // (test control). Answers how many were open.
    std::size_t dropAll();
    // Test control: lets only `allowed` more of the sockets' messages be
    // handled (the others wait their turns, their sockets read no further),
    // or with nullopt every one; and how many messages wait their turn.
    void holdMessageTurns(std::optional<std::size_t> allowed);
    std::size_t messageTurnsWaiting() const;
    std::size_t connectionCount() const;
    // What frames waiting to be sent cost in memory, over all sockets.
    std::size_t queuedBytes() const;
    // What realtime sockets make the server hold (their channels' state and
    // unsent frames, see held_bytes.h): in all, from one client address, and
    // the unsent frames held for one account.
    std::size_t heldBytes() const;
    std::size_t heldBytesFrom(const std::string &remoteAddress) const;
    std::size_t heldBytesOfAccount(const std::string &userId) const;
    // Active postgres_changes bindings held for delivery, over all sockets.
    std::size_t bindingCount() const;
    // Changes read from the capture log since start, counted once offered
    // to their holders (or dropped past their writer's bound); a change of a
    // table on which no binding is held is never logged.
    std::uint64_t capturedChanges() const;
    // Changes read from the log that wait for their writer's turn to be
    // offered to the holders.
    std::size_t stagedChanges() const;
    // Bytes of changes waiting, over all writers and holders.
    std::size_t pendingChangeBytes() const;
    // Bytes of changes the capture log holds (committed and not read yet,
    // and the open transaction's), and the most that one transaction's
    // changes held there since start.
    std::size_t capturedBytes() const;
    std::size_t largestCapture() const;

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};

} // namespace velmora::server
