// velmora-backend: the local stand-in for the hosted backend.
//
//   velmora-backend [--data-dir DIR] [--port N] [--host ADDR] [--dev-identity-provider NAME]...
//                   [--access-log] [--test-control]
//
// Writes DIR/anon_key (the public anonymous key) and prints the URL it
// listens on; runs until SIGINT or SIGTERM.

#include "server/server.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

void usage()
{
    std::cerr << "usage: velmora-backend [--data-dir DIR] [--port N] [--host ADDR] [--dev-identity-provider NAME]...\n"
                 "                       [--access-log] [--test-control]\n"
                 "  --data-dir DIR  where the database, objects, keys and mail outbox live\n"
                 "                  (default: $XDG_DATA_HOME/velmora-backend)\n"
                 "  --port N        port to listen on, 0 for any free port (default 54321)\n"
                 "  --host ADDR     address to listen on (default 127.0.0.1)\n"
                 "  --dev-identity-provider NAME\n"
                 "                  answer browser sign-in for provider NAME with the built-in\n"
                 "                  stand-in provider (development only; repeat for more names)\n"
                 "  --access-log    one line per request on stderr (off by default)\n"
                 "  --test-control  for tests only: the control surface under /__test/\n"
                 "                  (fault injection, mail outbox, server clock)\n";
}

std::string defaultDataDir()
{
    if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        return std::string(xdg) + "/velmora-backend";
    if (const char *home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/share/velmora-backend";
    return "velmora-backend-data";
}

} // namespace

int main(int argc, char **argv)
{
    velmora::server::ServerOptions options;
    options.port = 54321;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--data-dir") {
            options.dataDir = value();
        } else if (arg == "--port") {
            const auto text = value();
            char *end = nullptr;
            const long port = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end || port < 0 || port > 65535) {
                std::cerr << "velmora-backend: bad port " << text << '\n';
                return 2;
            }
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--host") {
            options.host = value();
        } else if (arg == "--dev-identity-provider") {
            options.devIdentityProviders.push_back(value());
        } else if (arg == "--access-log") {
            options.accessLog = true;
        } else if (arg == "--test-control") {
            options.testControl = true;
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else {
            std::cerr << "velmora-backend: unknown option " << arg << '\n';
            usage();
            return 2;
        }
    }
    if (options.dataDir.empty())
        options.dataDir = defaultDataDir();

    ::umask(077);   // everything the backend writes is its owner's alone

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);   // server threads inherit the mask

    try {
        velmora::server::Server server(options);
        server.start();
        std::cout << "velmora-backend listening on " << server.url() << " (data: " << options.dataDir << ")" << std::endl;
        int sig = 0;
        sigwait(&signals, &sig);
        std::cout << "velmora-backend stopping" << std::endl;
        server.stop();
    } catch (const std::exception &e) {
        std::cerr << "velmora-backend: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
