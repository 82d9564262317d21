#pragma once

// The local backend in a child process, as most benches start it (header
// only: the benches that use it link the backend already).

#include "bench_child.h"
#include "server/server.h"

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

namespace velmora::bench {

struct BackendHello {
    std::string url;
    std::string key;   // the anonymous key, or the service role's
};

enum class BackendKey { Anon, ServiceRole };

// Starts a quiet backend on `dataDir` in `child`: `configure` changes its
// options, `prepare` runs on the server before it starts. Answers its URL and
// the key asked for; nothing (after printing why, as `name`) when it did not
// start.
inline std::optional<BackendHello> startBackendChild(ChildServer &child, const std::string &name, const std::filesystem::path &dataDir,
                                                     BackendKey key, const std::function<void(server::ServerOptions &)> &configure = {},
                                                     const std::function<void(server::Server &)> &prepare = {})
{
    const bool up = child.start([&](const ChildServer::Ready &ready) {
        server::ServerOptions options;
        options.dataDir = dataDir.string();
        options.quiet = true;
        if (configure)
            configure(options);
        server::Server server(options);
        if (prepare)
            prepare(server);
        server.start();
        ready(server.url() + '\n' + (key == BackendKey::ServiceRole ? server.serviceRoleKey() : server.anonKey()) + '\n');
    });
    BackendHello hello;
    if (up) {
        hello.url = helloLine(child.hello(), 0);
        hello.key = helloLine(child.hello(), 1);
    }
    if (hello.url.empty() || hello.key.empty()) {
        std::cerr << name << ": the backend did not start\n";
        return std::nullopt;
    }
    return hello;
}

} // namespace velmora::bench
