#pragma once

// A server in a forked child process, so that the memory of the parent and of
// the server can be measured apart, and peak resident memory from /proc.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace velmora::bench {

// Owns one forked child. The child runs `body`, which sets its server up and
// calls `ready(hello)`: the hello text travels to the parent through a pipe and
// the child then waits until it is told to stop. The child is stopped (SIGTERM,
// then reaped) when the owner is destroyed, when the parent is ended by
// SIGINT, SIGTERM, SIGHUP or SIGQUIT, and, through PR_SET_PDEATHSIG, when the
// parent dies any other way. Only one child is owned at a time.
class ChildServer {
public:
    using Ready = std::function<void(const std::string &hello)>;

    ChildServer() = default;
    ChildServer(const ChildServer &) = delete;
    ChildServer &operator=(const ChildServer &) = delete;
    ~ChildServer();

    // Forks and waits for the hello; false (and no child left) when the child
    // failed before saying it.
    bool start(const std::function<void(const Ready &ready)> &body);
    void stop();

    pid_t pid() const { return m_pid; }
    const std::string &hello() const { return m_hello; }

private:
    pid_t m_pid = -1;
    std::string m_hello;
};

// The first lines of a hello text, split at '\n'.
std::string helloLine(const std::string &hello, int index);

// A new private folder <prefix>-XXXXXX under $TMPDIR (else /tmp) for a
// server's data; empty (after printing why) when it cannot be made.
std::filesystem::path makeDataDir(const std::string &prefix);

// Peak resident set (VmHWM) of a process in MiB; pid 0 is this process.
// -1 when it cannot be read.
double peakRssMiB(pid_t pid = 0);

// What a running process has cost so far, over all its threads: CPU time
// (user + system, from /proc/<pid>/stat), context switches and CPU
// migrations (summed over /proc/<pid>/task/*). Take one before and one after
// a piece of work and subtract. Threads that ended are not in the switch and
// migration counts (-1 where the kernel does not show them).
struct ProcessCost {
    double cpuSeconds = 0;
    long voluntarySwitches = 0;
    long involuntarySwitches = 0;
    long migrations = 0;
};
ProcessCost processCost(pid_t pid);
ProcessCost operator-(const ProcessCost &after, const ProcessCost &before);

} // namespace velmora::bench
