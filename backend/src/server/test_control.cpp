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

void TestControl::holdPasswordWork(bool hold)
{
    {
        std::lock_guard lock(mutex_);
        holdPasswordWork_ = hold;
    }
    passwordGate_.notify_all();
}

int TestControl::passwordWorkWaiting()
{
    std::lock_guard lock(mutex_);
    return passwordWorkWaiting_;
}

void TestControl::passPasswordGate()
{
    std::unique_lock lock(mutex_);
    ++passwordWorkWaiting_;
    passwordGate_.wait(lock, [this] { return !holdPasswordWork_; });
    --passwordWorkWaiting_;
}

void TestControl::clearAll()
{
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::optional<EndpointFault> TestControl::take(const std::string &method, const std::string &path)
{
    std::lock_guard lock(mutex_);
    for (const auto &key : {method + ' ' + path, path}) {
        auto it = faults_.find(key);
        if (it == faults_.end())
            continue;
        EndpointFault f = it->second;
        if (it->second.times > 0 && --it->second.times == 0)
            faults_.erase(it);
        return f;
    }
    return std::nullopt;
}

} // namespace velmora::server
