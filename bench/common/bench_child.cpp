/*
 * Forks a child process that runs a server body and returns a hello text to the parent through a
 * pipe, then stops it with SIGTERM and reaps it. The child's pid is kept both in the owner and in
 * a process-wide atomic, so the signal handlers can stop the child too. Both stop paths swap that
 * atomic to -1, so a handler that fires after stop has started never signals or waits for the same
 * pid. The rest of the file reads /proc for peak memory, CPU time, context switches and
 * migrations, and makes the temporary data folder.
 */
#include "bench_child.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace velmora::bench {

namespace {

// The pid a signal handler should stop, or -1 when there is none to stop.
std::atomic<pid_t> g_child{-1};

// Async-signal-safe: stop the child, then end as the signal would have.
void stopChildAndDie(int sig)
{
    const pid_t child = g_child.exchange(-1);
    if (child > 0) {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    }
    std::signal(sig, SIG_DFL);
    // With the default action restored, raising the same signal again ends the process with that
    // signal's usual status.
    raise(sig);
}

void watchSignals()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        std::signal(sig, stopChildAndDie);
}

} // namespace

ChildServer::~ChildServer()
{
    stop();
}

bool ChildServer::start(const std::function<void(const Ready &ready)> &body)
{
    stop();
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    // Flushing before the fork keeps buffered output from being written twice, once by each
    // process.
    std::cout.flush();
    std::cerr.flush();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            std::signal(sig, SIG_DFL);
        // Default signal actions were restored above, so this SIGTERM, sent when the parent dies,
        // ends the child.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)   // the parent died before the line above
            _exit(1);
        try {
            // The ready callback loops over partial writes and closes the write end so the
            // parent's read reaches end of file. It then pauses forever, so it never returns into
            // body.
            body([fd = fds[1]](const std::string &hello) {
                for (std::size_t at = 0; at < hello.size();) {
                    const ssize_t n = write(fd, hello.data() + at, hello.size() - at);
                    if (n <= 0)
                        _exit(1);
                    at += std::size_t(n);
                }
                close(fd);
                for (;;)
                    pause();   // until SIGTERM
            });
        } catch (const std::exception &e) {
            std::cerr << "bench child: " << e.what() << std::endl;
        }
        _exit(1);   // the body returned without saying hello
    }
    // The parent's copy of the write end must be closed; otherwise the read below never sees end
    // of file if the child dies.
    close(fds[1]);
    m_pid = pid;
    g_child = pid;
    watchSignals();
    m_hello.clear();
    char buf[4096];
    // Reads until end of file, which comes after the hello or when the child exits. EINTR is
    // retried because signal handlers are now installed. An empty result means the child ended
    // before calling ready.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        m_hello.append(buf, std::size_t(n));
    }
    close(fds[0]);
    if (m_hello.empty()) {
        stop();
        return false;
    }
    return true;
}

void ChildServer::stop()
{
    if (m_pid <= 0)
        return;
    // The atomic is cleared before the kill so that a signal arriving now does not signal and wait
    // for this pid a second time.
    g_child.exchange(-1);
    kill(m_pid, SIGTERM);
    while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

// For "url\nkey\n", index 1 skips past the first '\n' and answers "key". An index beyond the last
// line answers an empty string.
std::string helloLine(const std::string &hello, int index)
{
    std::size_t from = 0;
    for (int i = 0; i < index; ++i) {
        from = hello.find('\n', from);
        if (from == std::string::npos)
            return {};
        ++from;
    }
    const std::size_t end = hello.find('\n', from);
    return hello.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

double peakRssMiB(pid_t pid)
{
    std::ifstream in(pid > 0 ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10) / 1024.0;
    return -1;
}

namespace {

// The number after `key` on its line of a /proc text file; -1 when absent.
long procField(const std::filesystem::path &file, const std::string &key)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) {
            const auto at = line.find_first_of("0123456789", key.size());
            return at == std::string::npos ? -1 : std::strtol(line.c_str() + at, nullptr, 10);
        }
    return -1;
}

} // namespace

ProcessCost processCost(pid_t pid)
{
    ProcessCost cost;
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::ifstream stat(proc / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');   // the name may hold spaces
    if (close != std::string::npos) {
        // Skipping ") " starts the stream at field 3. The loop then takes utime and stime, fields
        // 14 and 15, which are in clock ticks.
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; fields >> field; ++i) {   // field 3 is the state
            if (i == 14)
                utime = std::strtoull(field.c_str(), nullptr, 10);
            if (i == 15) {
                stime = std::strtoull(field.c_str(), nullptr, 10);
                break;
            }
        }
        cost.cpuSeconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator(proc / "task", ec)) {
        // An unreadable count (-1) adds nothing.
        cost.voluntarySwitches += std::max(0L, procField(task.path() / "status", "voluntary_ctxt_switches:"));
        cost.involuntarySwitches += std::max(0L, procField(task.path() / "status", "nonvoluntary_ctxt_switches:"));
        const long migrations = procField(task.path() / "sched", "se.nr_migrations");
        // Once any thread lacks se.nr_migrations, the total stays -1.
        cost.migrations = migrations < 0 || cost.migrations < 0 ? -1 : cost.migrations + migrations;
    }
    return cost;
}

ProcessCost operator-(const ProcessCost &after, const ProcessCost &before)
{
    return {after.cpuSeconds - before.cpuSeconds, after.voluntarySwitches - before.voluntarySwitches,
            after.involuntarySwitches - before.involuntarySwitches,
            after.migrations < 0 || before.migrations < 0 ? -1 : after.migrations - before.migrations};
}

std::filesystem::path makeDataDir(const std::string &prefix)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + '/' + prefix + "-XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, so name becomes the folder's path.
    if (!mkdtemp(name.data())) {
        std::perror("mkdtemp");
        return {};
    }
    return name;
}

} // namespace velmora::bench
