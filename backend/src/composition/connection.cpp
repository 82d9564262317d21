// Connections: accepting, reading a request's header and body (into memory
// or, for uploads, into a file), answering, and closing politely.

#include "composition/server_impl.h"
#include "server/request_header.h"

#include "server/connection_deadline.h"

#include "realtime/realtime_service.h"
#include "storage/storage_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>

namespace velmora::server {

namespace {

constexpr std::size_t kChunk = 1 << 20;   // socket and file reads for bodies
constexpr std::size_t kMinChunk = 16 << 10;
constexpr std::size_t kYieldAfter = 16 << 20;   // bytes read in a row before a file body lets others run
constexpr std::size_t kFirstBodyBlock = 16 << 10;   // what a body read into memory holds at first
constexpr std::chrono::milliseconds kAcceptRetry(50);   // pause after accept found no handle free
constexpr std::size_t kTrimAfter = 1 << 20;          // bodies from which size on the freed memory is handed back

// Sizes the body buffer for a body of `bytes`: at most kChunk, so a small
// body never pays for zeroing (and faulting in) a megabyte.
void sizeBodyBuffer(std::vector<char> &chunk, std::uint64_t bytes)
{
    chunk.resize(static_cast<std::size_t>(std::clamp<std::uint64_t>(bytes, kMinChunk, kChunk)));
}
constexpr std::size_t kMaxDrain = 64 << 20;   // bytes read and dropped after refusing a body

using HeaderParser = Server::Impl::HeaderParser;

// A refusal written at once to a connection over a cap, then closed.
std::string refusalAtAccept(std::string_view statusLine, std::string_view message)
{
    const std::string body = "{\"message\":\"" + std::string(message) + "\"}";
    return "HTTP/1.1 " + std::string(statusLine) + "\r\nContent-Type: application/json\r\nRetry-After: 1\r\nConnection: close\r\nContent-Length: "
           + std::to_string(body.size()) + "\r\n\r\n" + body;
}
const std::string kServerBusy = refusalAtAccept("503 Service Unavailable", "Too many open connections, try again");
const std::string kClientBusy = refusalAtAccept("429 Too Many Requests", "Too many open connections from this client address");
constexpr std::size_t kDrainChunk = 16 << 10;   // small: thousands of connections may drain at once

// True once the peer has closed the connection (or it broke): a look at the
// socket that takes nothing from it, from any thread.
bool peerHasClosed(int fd)
{
    char next = 0;
    const auto n = ::recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}


// Before closing on a request whose rest was not read: stop sending and
// read what the peer still sends (up to a bound), so it reads the answer
// instead of a connection reset.
asio::awaitable<void> drain(tcp::socket &socket, ConnectionDeadline &deadline, std::chrono::milliseconds idle, int minBytesPerSecond)
{
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, kDrainChunk> scratch;
    std::size_t drained = 0;
    const BodyPace pace(idle, minBytesPerSecond);
    while (drained < kMaxDrain) {
        deadline.arm(pace.within(drained));
        const auto n = co_await socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            break;
        drained += n;
    }
}

// A header that does not parse: a plain 400, then close.
asio::awaitable<void> refuseBadHeader(tcp::socket &socket, ConnectionDeadline &deadline, std::chrono::milliseconds idle, int minBytesPerSecond)
{
    deadline.arm(idle);
    boost::system::error_code ec;
    http::response<http::string_body> bad{http::status::bad_request, 11};
    bad.set(http::field::content_type, "application/json");
    bad.body() = R"({"message":"Bad request"})";
    bad.keep_alive(false);
    bad.prepare_payload();
    co_await http::async_write(socket, bad, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec)
        co_await drain(socket, deadline, idle, minBytesPerSecond);
}

enum class FileBody { Written, PeerGone, NotWritable, Refused };

// The lock that bodies written in place into the same file (the parts of one
// upload, each on its own connection and thread) take turns on for each
// write. ext4 runs one buffered write into a file at a time anyway; without
// this the others spin on the file's lock while the write's fresh pages are
// handed out, burning CPU the senders need. Here they sleep instead.
std::shared_ptr<std::mutex> sharedFileLock(const std::filesystem::path &file)
{
    static std::mutex registryMutex;
    static std::map<std::filesystem::path, std::weak_ptr<std::mutex>> registry;
    std::lock_guard lock(registryMutex);
    std::erase_if(registry, [](const auto &entry) { return entry.second.expired(); });
    auto &slot = registry[file];
    auto shared = slot.lock();
    if (!shared) {
        shared = std::make_shared<std::mutex>();
        slot = shared;
    }
    return shared;
}

// Writes a request's body to req.bodyFile as it arrives. When the peer goes
// away or the disk fails mid-body the file is removed.
asio::awaitable<FileBody> receiveToFile(tcp::socket &socket, beast::flat_buffer &buffer, HeaderParser &hp, HttpRequest &req, std::vector<char> &chunk,
                                    ConnectionDeadline &deadline, const BodyPace &pace)
{
    boost::system::error_code ec;
    const bool inPlace = req.bodyFileOffset.has_value();
    const int fd = inPlace ? ::open(req.bodyFile.c_str(), O_WRONLY | O_CLOEXEC) : ::open(req.bodyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot open " + req.bodyFile.string());
    auto at = static_cast<off_t>(req.bodyFileOffset.value_or(0));
    const auto fileLock = inPlace ? sharedFileLock(req.bodyFile) : nullptr;
    auto writeChunk = [&](const char *data, std::size_t n) {
        std::unique_lock<std::mutex> turn;
        if (fileLock)
            turn = std::unique_lock(*fileLock);
        while (n > 0) {
            const auto w = ::pwrite(fd, data, n, at);
            if (w <= 0)
                return false;
            data += w;
            at += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    };
    bool bodyOk = true;
    bool writable = true;
    bool refused = false;
    const BodyFilter::Keep keep = writeChunk;
    auto writeAll = [&](const char *data, std::size_t n) {
        if (!req.bodyFilter) {
            writable = writeChunk(data, n);
            return writable;
        }
        const auto verdict = req.bodyFilter->feed(data, n, keep);
        writable = verdict != BodyFilter::Verdict::DiskFailed;
        refused = verdict == BodyFilter::Verdict::Refuse;
        return verdict == BodyFilter::Verdict::Go;
    };
    if (!hp.chunked()) {
        std::uint64_t remaining = *hp.content_length();
        const auto first = std::min<std::uint64_t>(buffer.size(), remaining);
        bodyOk = writeAll(static_cast<const char *>(buffer.data().data()), first);
        buffer.consume(first);
        remaining -= first;
        req.bodySize = first;
        sizeBodyBuffer(chunk, remaining);
        // Read what the socket holds right here, on this thread, and wait
        // only when it is empty: an upload then stays on one thread while
        // its bytes keep coming, instead of every read's completion being
        // handed to whichever thread the loop wakes next.
        const bool wasNonBlocking = socket.non_blocking();
        socket.non_blocking(true, ec);
        std::size_t sinceYield = 0;
        while (!ec && bodyOk && remaining > 0) {
            deadline.arm(pace.within(req.bodySize));
            const auto n = socket.read_some(asio::buffer(chunk.data(), std::min<std::uint64_t>(chunk.size(), remaining)), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                ec = {};
                co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
                sinceYield = 0;
                continue;
            }
            if (ec)
                break;
            bodyOk = writeAll(chunk.data(), n);
            remaining -= n;
            req.bodySize += n;
            // A sender that never pauses still lets this thread's other
            // connections take their turn now and then.
            if ((sinceYield += n) >= kYieldAfter) {
                sinceYield = 0;
                co_await asio::post(socket.get_executor(), asio::use_awaitable);
            }
        }
        if (ec)
            bodyOk = false;
        boost::system::error_code restore;
        socket.non_blocking(wasNonBlocking, restore);
    } else {
        http::request_parser<http::buffer_body> bp(std::move(hp));
        sizeBodyBuffer(chunk, kChunk);
        while (bodyOk && !bp.is_done()) {
            bp.get().body().data = chunk.data();
            bp.get().body().size = chunk.size();
            deadline.arm(pace.within(req.bodySize));
            co_await http::async_read(socket, buffer, bp, asio::redirect_error(asio::use_awaitable, ec));
            if (ec == http::error::need_buffer)
                ec = {};
            if (ec) {
                bodyOk = false;
                break;
            }
            const auto n = chunk.size() - bp.get().body().size;
            bodyOk = writeAll(chunk.data(), n);
            req.bodySize += n;
        }
    }
    if (::close(fd) != 0)
        writable = false;
    if ((!bodyOk || !writable) && !inPlace) {
        std::error_code fsError;
        std::filesystem::remove(req.bodyFile, fsError);
    }
    co_return !writable ? FileBody::NotWritable : refused ? FileBody::Refused : bodyOk ? FileBody::Written : FileBody::PeerGone;
}

// Writes the answer, from memory or from its file; false when the
// connection cannot go on.
asio::awaitable<bool> writeResponse(tcp::socket &socket, const HttpRequest &req, const Server::Impl::Plan &p, HttpResponse &res, bool keep,
                                    std::vector<char> &chunk, ConnectionDeadline &deadline, std::chrono::milliseconds idle)
{
    deadline.arm(idle);
    // A value with a line break would start a header of its own.
    std::erase_if(res.headers, [](const auto &h) { return h.first.find_first_of("\r\n") != std::string::npos || h.second.find_first_of("\r\n") != std::string::npos; });
    boost::system::error_code ec;
    const bool headOnly = req.method == "HEAD";
    if (res.file.empty() && !res.openFile) {
        http::response<http::string_body> out{static_cast<http::status>(res.status), 11};
        for (const auto &[k, v] : res.headers)
            out.insert(k, v);
        out.body() = headOnly ? std::string() : std::move(res.body);
        out.keep_alive(keep);
        out.prepare_payload();
        co_await http::async_write(socket, out, asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    }
    const auto file = res.openFile ? res.openFile : OpenFile::open(res.file);
    const int fd = file ? file->descriptor() : -1;
    http::response<http::empty_body> out{static_cast<http::status>(res.status), 11};
    for (const auto &[k, v] : res.headers)
        out.insert(k, v);
    out.keep_alive(keep && fd >= 0);
    out.content_length(res.fileSize);
    http::response_serializer<http::empty_body> sr(out);
    co_await http::async_write_header(socket, sr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || fd < 0)
        co_return false;
    std::uint64_t remaining = headOnly ? 0 : res.fileSize;
    const bool cut = p.cutBodyAfter >= 0 && static_cast<std::uint64_t>(p.cutBodyAfter) < remaining;
    if (cut)
        remaining = static_cast<std::uint64_t>(p.cutBodyAfter);
    sizeBodyBuffer(chunk, remaining);
    while (remaining > 0) {
        const auto n = ::read(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), remaining));
        if (n <= 0)
            break;
        deadline.arm(idle);
        co_await asio::async_write(socket, asio::buffer(chunk.data(), static_cast<std::size_t>(n)), asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            break;
        remaining -= static_cast<std::uint64_t>(n);
    }
    if (cut && !ec && p.stallBody) {
        // Silent until the peer closes (or the server stops).
        deadline.arm(std::chrono::hours(24));
        co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        while (!ec)
            co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return !cut && !ec && remaining == 0;   // a short file cannot keep its promised length: close
}

} // namespace

asio::awaitable<void> Server::Impl::acceptLoop()
{
    bool outOfHandles = false;
    while (running) {
        boost::system::error_code ec;
        tcp::socket socket(asio::make_strand(loopForNextConnection()));
        co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (!running || ec == asio::error::operation_aborted)
                co_return;
            if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::no_buffer_space
                || ec == asio::error::no_memory) {
                // The connection waits in the backlog and the listening
                // socket stays readable: accepting again at once would spin.
                // Wait a moment for handles to come back.
                if (!std::exchange(outOfHandles, true))
                    std::clog << "[warn] cannot accept connections: " << ec.message() << "; trying again every " << kAcceptRetry.count() << " ms" << std::endl;
                asio::steady_timer pause(acceptor->get_executor(), kAcceptRetry);
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            continue;
        }
        outOfHandles = false;
        const auto remote = socket.remote_endpoint(ec);
        if (ec)
            continue;   // already gone
        // Realtime sockets leave for the realtime service, out of this count.
        ClientSlot slot(*this, clientKey(remote.address().to_string()));
        const auto verdict = connections->take(slot.client, 1);
        slot.held = verdict == FairShare::Verdict::Taken;
        if (!slot.held) {
            const std::string *refusal = verdict == FairShare::Verdict::Full ? &kServerBusy : &kClientBusy;
            // Over a cap: a short answer that fits the send buffer, written
            // without waiting, then the connection is closed.
            socket.non_blocking(true, ec);
            socket.write_some(asio::buffer(*refusal), ec);
            socket.shutdown(tcp::socket::shutdown_both, ec);
            socket.close(ec);
            continue;
        }
        asio::co_spawn(socket.get_executor(), session(std::move(socket), std::move(slot)), asio::detached);
    }
}

asio::awaitable<Server::Impl::BodyOutcome> Server::Impl::receiveBody(tcp::socket &socket, beast::flat_buffer &buffer, HeaderParser &hp,
                                                                       const Plan &p, HttpRequest &req, HttpResponse &res, std::vector<char> &chunk,
                                                                       ConnectionDeadline &deadline, BodyBudget::Share &inMemory)
{
    const BodyPace pace(std::chrono::milliseconds(opt.bodyIdleTimeoutMs), opt.bodyMinBytesPerSecond);
    if (p.streamBody) {
        const auto length = hp.content_length() ? std::optional<std::uint64_t>(*hp.content_length()) : std::nullopt;
        if (auto refusal = storage->placeBody(req, length)) {
            res = std::move(*refusal);
            res.closeConnection = true;
            co_return BodyOutcome::Refused;
        }
        const auto written = co_await receiveToFile(socket, buffer, hp, req, chunk, deadline, pace);
        if (written == FileBody::NotWritable) {
            // A full disk: a clear answer, the rest of the body drained.
            std::clog << "[error] " << req.method << ' ' << req.path << ": the upload could not be written" << std::endl;
            req.bodyFile.clear();
            res = storage->insufficientStorage();
            res.closeConnection = true;
            co_return BodyOutcome::Refused;
        }
        if (written == FileBody::Refused) {
            // Refused part-way (too large, a type the bucket does not take, a
            // broken form): what was written is gone, the rest is not read.
            req.bodyFile.clear();
            res = req.bodyFilter->refusal();
            res.closeConnection = true;
            co_return BodyOutcome::Refused;
        }
        co_return written == FileBody::Written ? BodyOutcome::Read : BodyOutcome::Broken;
    }
    const auto announced = hp.content_length();
    if (announced && *announced > p.bodyLimit) {
        res = tooLarge(req);
        res.closeConnection = true;
        co_return BodyOutcome::Refused;
    }
    if (announced && *announced > bodyBudget.largestShare()) {
        res = busyWithBodies(req);   // could never fit
        res.closeConnection = true;
        co_return BodyOutcome::Refused;
    }
    // In memory only while it fits beside the other bodies held, the client
    // address's and everyone's: the buffer grows with the bytes that came
    // (doubling, up to the announced length or the limit), and each growth
    // is covered before it is made. A length only announced holds nothing.
    const std::uint64_t most = announced ? *announced : p.bodyLimit;
    http::request_parser<http::buffer_body> bp(std::move(hp));
    bp.body_limit(p.bodyLimit);
    std::string &body = req.body;
    std::size_t received = 0;
    boost::system::error_code ec;
    while (!bp.is_done()) {
        if (received == body.size()) {
            const auto grown = static_cast<std::size_t>(std::min<std::uint64_t>(most, std::max(kFirstBodyBlock, 2 * body.size())));
            if (grown <= body.size()) {
                res = tooLarge(req);   // a chunked body at the limit that goes on
                res.closeConnection = true;
                co_return BodyOutcome::Refused;
            }
            if (!inMemory.cover(grown)) {
                res = busyWithBodies(req);
                res.closeConnection = true;
                co_return BodyOutcome::Refused;
            }
            body.resize(grown);
        }
        bp.get().body().data = body.data() + received;
        bp.get().body().size = body.size() - received;
        deadline.arm(pace.within(received));
        co_await http::async_read_some(socket, buffer, bp, asio::redirect_error(asio::use_awaitable, ec));
        received = body.size() - bp.get().body().size;
        if (ec == http::error::need_buffer)
            ec = {};
        if (ec == http::error::body_limit) {
            res = tooLarge(req);
            res.closeConnection = true;
            co_return BodyOutcome::Refused;
        }
        if (ec)
            co_return BodyOutcome::Broken;
    }
    body.resize(received);
    co_return BodyOutcome::Read;
}

void Server::Impl::ClientSlot::release()
{
    if (std::exchange(held, false))
        impl->connections->give(client, 1);
}

asio::awaitable<void> Server::Impl::session(tcp::socket socket, ClientSlot slot)
{
    {
        std::lock_guard lock(socketsMutex);
        sockets.insert(&socket);
    }
    struct Unregister {
        Impl *impl;
        tcp::socket *s;
        ~Unregister()
        {
            std::lock_guard lock(impl->socketsMutex);
            impl->sockets.erase(s);
        }
    } unregister{this, &socket};

    boost::system::error_code ec;
    std::error_code fsError;
    const auto remote = socket.remote_endpoint(ec).address().to_string();
    beast::flat_buffer buffer;
    std::vector<char> chunk;
    ConnectionDeadline deadline(socket);
    const std::chrono::milliseconds idle(opt.bodyIdleTimeoutMs);

    for (;;) {
        HeaderParser hp;
        hp.header_limit(64 * 1024);
        hp.body_limit(std::numeric_limits<std::uint64_t>::max());
        // The whole header, and the wait for it on a kept-alive connection,
        // within one time-out: a trickled header does not hold the slot.
        deadline.arm(std::chrono::milliseconds(opt.headerTimeoutMs));
        co_await http::async_read_header(socket, buffer, hp, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (!deadline.expired() && ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::operation_aborted
                && ec != asio::error::connection_reset)
                co_await refuseBadHeader(socket, deadline, idle, opt.bodyMinBytesPerSecond);
            break;
        }
        HttpRequest req = requestFromHeader(hp.get(), remote);
        const bool keepAlive = hp.get().keep_alive();
        const bool expectsContinue = beast::iequals(hp.get()[http::field::expect], "100-continue");
        const bool hasBody = hp.chunked() || hp.content_length().value_or(0) > 0;

        Plan p = plan(req);
        if (p.delayMillis > 0) {
            deadline.arm(std::chrono::milliseconds(p.delayMillis) + idle);
            asio::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(p.delayMillis));
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (p.drop)
            break;
        if (!p.answer && req.path == "/realtime/v1/websocket" && beast::websocket::is_upgrade(hp.get())) {
            // No longer an HTTP connection: the realtime service takes the
            // socket onto threads of its own, out of the HTTP cap, so
            // whatever its sockets do, HTTP keeps answering. Its place is
            // free before its client hears the upgrade answered.
            slot.release();
            const auto protocol = socket.local_endpoint(ec).protocol();
            const auto fd = ec ? tcp::socket::native_handle_type(-1) : socket.release(ec);
            if (!ec)
                realtime->adopt(protocol, fd, hp.get(), remote);
            break;
        }

        HttpResponse res;
        BodyBudget::Share inMemory(bodyBudget, slot.client);   // given back once the request is answered
        if (p.answer) {
            res = std::move(*p.answer);
            if (hasBody)
                res.closeConnection = true;
        } else {
            if (expectsContinue && hasBody) {
                static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
                deadline.arm(idle);
                co_await asio::async_write(socket, asio::buffer(cont), asio::redirect_error(asio::use_awaitable, ec));
                if (ec)
                    break;
            }
            auto outcome = BodyOutcome::Read;
            if (hasBody)
                outcome = co_await receiveBody(socket, buffer, hp, p, req, res, chunk, deadline, inMemory);
            if (outcome == BodyOutcome::Broken)
                break;   // the peer went away or the disk failed mid-body
            if (outcome == BodyOutcome::Read && p.checksPassword) {
                // Past the address's share the answer comes at once: a queue
                // that grows without end would answer its last clients after
                // they gave up.
                if (passwordWork.take(slot.client, 1) != FairShare::Verdict::Taken) {
                    res = busyWithPasswords(req);
                } else {
                    req.clientGone = [fd = socket.native_handle()] { return peerHasClosed(fd); };
                    res = co_await handleOnPasswordWorker(req, slot.client);
                }
            } else if (outcome == BodyOutcome::Read) {
                res = handle(req);
            }
            if (!req.bodyFile.empty() && !req.bodyFileOffset)
                std::filesystem::remove(req.bodyFile, fsError);
            // Before the answer goes out: whoever hears it may go on at once.
            req.bodyLease.reset();
            std::string().swap(req.body);
            const bool largeBody = inMemory.held() >= kTrimAfter;
            inMemory.release();
            // What a large body and its parse took is freed by now; hand it
            // back to the system rather than leave it in this thread's heap.
            if (largeBody)
                ::malloc_trim(0);
        }

        if (opt.accessLog && !opt.quiet)
            std::clog << "[http] " << req.method << ' ' << req.path << ' ' << res.status << std::endl;

        const bool keep = keepAlive && !res.closeConnection;
        if (!co_await writeResponse(socket, req, p, res, keep, chunk, deadline, idle))
            break;
        if (!keep) {
            if (res.closeConnection && hasBody)
                co_await drain(socket, deadline, idle, opt.bodyMinBytesPerSecond);   // the body was refused unread
            break;
        }
        std::vector<char>().swap(chunk);   // an idle connection keeps no body buffer
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

} // namespace velmora::server
