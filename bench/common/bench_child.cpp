#include "bench_child.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace velmora::bench {

namespace {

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
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)   // the parent died before the line above
            _exit(1);
        try {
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
    close(fds[1]);
    m_pid = pid;
    g_child = pid;
    watchSignals();
    m_hello.clear();
    char buf[4096];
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
    g_child.exchange(-1);
    kill(m_pid, SIGTERM);
    while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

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

std::filesystem::path makeDataDir(const std::string &prefix)
{
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    if (!mkdtemp(name.data())) {
        std::perror("mkdtemp");
        return {};
    }
    return name;
}

} // namespace velmora::bench
