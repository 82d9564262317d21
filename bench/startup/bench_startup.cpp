// Start-up of velmora next to a bare Qt Widgets window (bench_startup_bare):
//   - launch to the first mapped top-level window (MapNotify on the root
//     window, read through xcb, so nothing polls);
//   - resident memory (VmRSS) 10 s after launch;
//   - time from SIGTERM to the end of the process;
// with a session bus (a dbus-daemon of the bench's own) and without one. Each
// launch runs in a fresh private home; the two programs take turns. Prints
// medians and the ratios against the goals (1.5x the bare window's time, 1.6x
// its memory).
//
//   bench_startup [--runs N] [--velmora PATH] [--quick]
//                 (default 3 runs, the velmora built with the bench)
//
// --quick: one run of each, memory read as soon as the window is mapped
// instead of at 10 s (a check that both programs still start, map a window
// and end on SIGTERM; the figures mean nothing). A launch that maps no window
// or does not end on SIGTERM, or no session bus for the runs with one, makes
// the exit status 1.
//
// Without DISPLAY the bench runs itself again under xvfb-run.

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double rssMiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return -1;
}

// A dbus-daemon for the runs "with a session bus".
struct SessionBus {
    pid_t pid = -1;
    std::string address;

    bool start()
    {
        int out[2];
        if (pipe(out) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
            _exit(127);
        }
        close(out[1]);
        char buffer[512];
        const ssize_t n = read(out[0], buffer, sizeof buffer - 1);
        close(out[0]);
        if (n <= 0)
            return false;
        address.assign(buffer, size_t(n));
        while (!address.empty() && (address.back() == '\n' || address.back() == '\r'))
            address.pop_back();
        return !address.empty();
    }
    ~SessionBus()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

struct Run {
    double mapMs = -1;
    double rss = -1;
    double exitMs = -1;
};

// Launches `program` in a private home and measures it; its memory is read
// `settle` after the launch (at once when the window maps later).
std::optional<Run> measure(xcb_connection_t *x, xcb_window_t root, const std::string &program, const std::string &bus,
                           std::chrono::milliseconds settle)
{
    // Right under /tmp with a short name, whatever TMPDIR says: the program's
    // single-instance socket lives in the runtime folder, and a local
    // socket's path may not pass 107 bytes (under a test's private TMPDIR it
    // did, and the program ended at once).
    std::string made = "/tmp/velmora-startup-XXXXXX";
    if (!mkdtemp(made.data()))
        return std::nullopt;
    const fs::path home = made;
    for (const char *sub : {"home", "config", "data", "cache", "runtime"})
        fs::create_directories(home / sub);
    fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);

    std::vector<std::string> env;
    const auto replaced = [](const std::string &entry) {
        for (const char *name : {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "XDG_RUNTIME_DIR=",
                                 "DBUS_SESSION_BUS_ADDRESS="})
            if (entry.rfind(name, 0) == 0)
                return true;
        return false;
    };
    for (char **e = environ; *e; ++e)
        if (!replaced(*e))
            env.emplace_back(*e);
    env.push_back("HOME=" + (home / "home").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
    env.push_back("QT_QPA_PLATFORM=xcb");
    if (!bus.empty())
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // Drain what came before this launch.
    while (xcb_generic_event_t *e = xcb_poll_for_event(x))
        free(e);

    std::string path = program;
    char *argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    const auto started = Clock::now();
    // The programs' own output would bury the figures.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&pid, path.c_str(), &quiet, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0)
        return std::nullopt;

    Run run;
    const int fd = xcb_get_file_descriptor(x);
    while (run.mapMs < 0) {
        while (xcb_generic_event_t *e = xcb_poll_for_event(x)) {
            if ((e->response_type & ~0x80) == XCB_MAP_NOTIFY) {
                const auto *map = reinterpret_cast<xcb_map_notify_event_t *>(e);
                // A top-level window of window size, not a tray or helper window.
                auto *geometry = xcb_get_geometry_reply(x, xcb_get_geometry(x, map->window), nullptr);
                if (map->event == root && geometry && geometry->width >= 600)
                    run.mapMs = ms(Clock::now() - started);
                free(geometry);
            }
            free(e);
        }
        if (run.mapMs >= 0)
            break;
        if (ms(Clock::now() - started) > 30000 || waitpid(pid, nullptr, WNOHANG) == pid)
            break;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 100);
    }

    std::this_thread::sleep_until(started + settle);
    run.rss = rssMiB(pid);
    const auto terminating = Clock::now();
    kill(pid, SIGTERM);
    for (;;) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            run.exitMs = ms(Clock::now() - terminating);
            break;
        }
        if (ms(Clock::now() - terminating) > 10000) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::error_code ignored;
    fs::remove_all(home, ignored);
    if (run.mapMs < 0 || run.exitMs < 0)
        return std::nullopt;
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 3;
    std::chrono::milliseconds settle = std::chrono::seconds(10);
    const char *velmora = VELMORA_EXECUTABLE;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--velmora") == 0 && i + 1 < argc) {
            velmora = argv[++i];
        } else if (std::strcmp(argv[i], "--quick") == 0) {
            runs = 1;
            settle = std::chrono::milliseconds(0);
        } else {
            std::fprintf(stderr, "usage: bench_startup [--runs N] [--velmora PATH] [--quick]\n");
            return 2;
        }
    }

    const char *display = std::getenv("DISPLAY");
    if (!display || !*display) {
        std::vector<char *> args{const_cast<char *>("xvfb-run"), const_cast<char *>("-a"), const_cast<char *>("-s"),
                                 const_cast<char *>("-screen 0 1920x1080x24")};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("xvfb-run", args.data());
        std::perror("xvfb-run");
        return 1;
    }

    xcb_connection_t *x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x)) {
        std::fprintf(stderr, "cannot reach the X server\n");
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x);

    // Both kinds of run are reported, or the bench fails: a desktop session
    // has a bus, and the program's start-up differs with one.
    int rc = 0;
    SessionBus bus;
    if (!bus.start()) {
        std::fprintf(stderr, "no dbus-daemon: the runs with a session bus are skipped\n");
        rc = 1;
    }

    std::printf("start-up, median of %d runs (launch -> first mapped window, VmRSS at %.0f s, SIGTERM -> end)\n", runs,
                settle.count() / 1000.0);
    for (const bool withBus : {true, false}) {
        if (withBus && bus.address.empty())
            continue;
        // The two programs take turns, so a machine whose load changes
        // during the bench weighs on both alike.
        const std::pair<const char *, const char *> programs[] = {{"bare Qt window", BARE_EXECUTABLE},
                                                                 {"velmora", velmora}};
        std::vector<double> maps[2], rss[2], exits[2];
        for (int r = 0; r < runs; ++r) {
            for (int p = 0; p < 2; ++p) {
                if (auto run = measure(x, root, programs[p].second, withBus ? bus.address : std::string(), settle)) {
                    maps[p].push_back(run->mapMs);
                    rss[p].push_back(run->rss);
                    exits[p].push_back(run->exitMs);
                } else {
                    std::fprintf(stderr, "%s (%s): no window mapped within 30 s, or no end within 10 s of SIGTERM\n", programs[p].first,
                                 withBus ? "with session bus" : "without session bus");
                    rc = 1;
                }
            }
        }
        const double bareMap = median(maps[0]), bareRss = median(rss[0]);
        for (int p = 0; p < 2; ++p) {
            const double map = median(maps[p]), mem = median(rss[p]), exit = median(exits[p]);
            std::printf("  %-22s %-15s map %7.1f ms   rss %6.1f MiB   end %6.1f ms", withBus ? "with session bus" : "without session bus",
                        programs[p].first, map, mem, exit);
            if (p == 1 && bareMap > 0 && bareRss > 0)
                std::printf("   time %.2fx (goal 1.5x)   memory %.2fx (goal 1.6x)", map / bareMap, mem / bareRss);
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    xcb_disconnect(x);
    return rc;
}
