/*
 * Keeps the test fault table, cut points and wait gates behind one mutex. A gate holds waiting
 * work on its condition variable while `held` is set; `hold` flips the flag and wakes every
 * waiter. `take` looks up a request's fault and counts it down.
 */
#include "server/test_control.h"

namespace velmora::server {

void TestControl::setFault(const std::string &endpoint, EndpointFault fault)
{
    std::lock_guard lock(mutex_);
    faults_[endpoint] = std::move(fault);
}

void TestControl::clearFault(const std::string &endpoint)
{
    std::lock_guard lock(mutex_);
    faults_.erase(endpoint);
}

void TestControl::hold(Gate &gate, bool hold)
{
    {
        std::lock_guard lock(mutex_);
        gate.held = hold;
    }
    // Waiters check `held` under mutex_ before sleeping, so notifying after the unlock loses no
    // wakeup.
    gate.released.notify_all();
}

int TestControl::waiting(Gate &gate)
{
    std::lock_guard lock(mutex_);
    return gate.waiting;
}

void TestControl::pass(Gate &gate)
{
    std::unique_lock lock(mutex_);
    ++gate.waiting;
    // The wait releases mutex_ while blocked, so hold() and waiting() still run; `waiting` counts
    // this caller meanwhile.
    gate.released.wait(lock, [&gate] { return !gate.held; });
    --gate.waiting;
}

void TestControl::holdPasswordWork(bool hold) { this->hold(passwordGate_, hold); }
int TestControl::passwordWorkWaiting() { return waiting(passwordGate_); }
void TestControl::passPasswordGate() { pass(passwordGate_); }

void TestControl::holdRealtimeDelivery(bool hold) { this->hold(realtimeGate_, hold); }
int TestControl::realtimeDeliveryWaiting() { return waiting(realtimeGate_); }
void TestControl::passRealtimeDeliveryGate() { pass(realtimeGate_); }

void TestControl::holdAt(const std::string &point, bool hold)
{
    Gate *gate = nullptr;
    {
        std::lock_guard lock(mutex_);
        // operator[] creates the gate when missing, so a test can hold a point before any work
        // reaches it. Map nodes stay put, so the pointer outlives the unlock.
        gate = &pointGates_[point];
    }
    this->hold(*gate, hold);
}

int TestControl::waitingAt(const std::string &point)
{
    Gate *gate = nullptr;
    {
        std::lock_guard lock(mutex_);
        gate = &pointGates_[point];
    }
    return waiting(*gate);
}

void TestControl::passPoint(const std::string &point)
{
    Gate *gate = nullptr;
    {
        std::lock_guard lock(mutex_);
        const auto it = pointGates_.find(point);
        // An unknown point is passed at once, and no gate is created for it.
        if (it == pointGates_.end())
            return;
        gate = &it->second;
    }
    pass(*gate);
}

// Cut points and gates are left as they are.
void TestControl::clearAll()
{
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::optional<EndpointFault> TestControl::take(const std::string &method, const std::string &path)
{
    std::lock_guard lock(mutex_);
    // The method-qualified key is tried first: "POST /auth/v1/token" wins over "/auth/v1/token".
    for (const auto &key : {method + ' ' + path, path}) {
        auto it = faults_.find(key);
        if (it == faults_.end())
            continue;
        EndpointFault f = it->second;
        // times -1 never counts down; with times 2, the first take leaves 1 and the second erases
        // the entry, after f was copied.
        if (it->second.times > 0 && --it->second.times == 0)
            faults_.erase(it);
        return f;
    }
    return std::nullopt;
}

void TestControl::cutAt(const std::string &point, bool cut)
{
    std::lock_guard lock(mutex_);
    if (cut)
        cutPoints_.insert(point);
    else
        cutPoints_.erase(point);
}

bool TestControl::cutHere(const std::string &point)
{
    std::lock_guard lock(mutex_);
    return cutPoints_.count(point) > 0;
}

} // namespace velmora::server
