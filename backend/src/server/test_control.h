#pragma once

// Test-only fault injection, consulted for every request when the server
// runs with testControl on. An endpoint is named by its path ("/auth/v1/token")
// optionally preceded by a method ("POST /auth/v1/token").

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace velmora::server {

struct EndpointFault {
    int status = 0;             // answer this status (0: do not answer instead)
    std::string body;           // with this body (JSON when it parses as JSON)
    int delayMillis = 0;        // wait this long before handling
    bool dropConnection = false;// close the socket without an answer
    int times = -1;             // how many requests it applies to; -1 = until cleared
    // A streamed (file) body: send only this many bytes of it, then close
    // the connection, or with stallBody keep it open without writing until
    // the peer gives up. -1: the whole body.
    long long cutBodyAfter = -1;
    bool stallBody = false;
};

class TestControl {
public:
    void setFault(const std::string &endpoint, EndpointFault fault);
    void clearFault(const std::string &endpoint);
    void clearAll();

    // The fault that applies to this request, counting it down.
    std::optional<EndpointFault> take(const std::string &method, const std::string &path);

    // While held, requests that hash or check a password wait on their
    // worker before starting; `passwordWorkWaiting` counts them.
    void holdPasswordWork(bool hold);
    int passwordWorkWaiting();
    void passPasswordGate();

    // While held, the delivery of captured changes to realtime subscribers
    // waits before checking any row rule; `realtimeDeliveryWaiting` counts it.
    void holdRealtimeDelivery(bool hold);
    int realtimeDeliveryWaiting();
    void passRealtimeDeliveryGate();

    // A named point in the server's own work where a test cuts it short, as
    // if the process were killed there: the work asks cutHere() and, when
    // told, stops (throws) leaving whatever it has done so far.
    void cutAt(const std::string &point, bool cut = true);
    bool cutHere(const std::string &point);

    // A named point where the server's own work waits while a test holds
    // it (the work calls passPoint()), so the test can act in between;
    // `waitingAt` counts the work waiting there.
    void holdAt(const std::string &point, bool hold = true);
    int waitingAt(const std::string &point);
    void passPoint(const std::string &point);

private:
    // Work that waits while its gate is held.
    struct Gate {
        std::condition_variable released;
        bool held = false;
        int waiting = 0;
    };
    void hold(Gate &gate, bool hold);
    int waiting(Gate &gate);
    void pass(Gate &gate);

    std::mutex mutex_;
    std::map<std::string, EndpointFault> faults_;
    std::set<std::string> cutPoints_;
    Gate passwordGate_;
    Gate realtimeGate_;
    std::map<std::string, Gate> pointGates_;
};

} // namespace velmora::server
