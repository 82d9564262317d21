// velmora-backend: the local stand-in for the hosted backend.
//
//   velmora-backend [--data-dir DIR] [--port N] [--host ADDR] [--dev-identity-provider NAME]...
//                   [--access-log] [--signup-link-mail] [--rate-limit KIND.SCOPE=COUNT/SECONDS]...
//                   [--test-control] [--fast-password-hashing]
//   velmora-backend post-notice [--data-dir DIR] (--email ADDR | --all) --title TEXT
//                   [--message TEXT] [--icon NAME] [--color #RRGGBB]
//   velmora-backend support (list | reply | status) ...   (support_command.h)
//   velmora-backend publish-update [--data-dir DIR] --package FILE --version V
//                   --secret-key-file FILE [--public-url URL] [--changelog TEXT]
//   velmora-backend update-keygen --secret-key-file FILE
//
// Writes DIR/anon_key (the public anonymous key) and prints the URL it
// listens on; runs until SIGINT or SIGTERM. The operator commands may run
// beside a running backend on the same data folder and touch only what they
// change (no sweep of its unfinished uploads, no rewritten keys). `post-notice` is the operator's
// command: it posts one in-app notice into the data folder's database (a
// running backend serves it at once) and prints its id. `support` holds the
// support staff's commands, which work through the running backend.
// `publish-update` signs a program package and publishes it with its manifest
// in the public bucket LinuxUpdates; `update-keygen` makes the publisher's key
// pair (the secret half into a new owner-only file, the public half printed
// for the client build's VELMORA_UPDATE_PUBLIC_KEY).

#include "features/app_updates.h"
#include "features/in_app_notices.h"
#include "server/server.h"
#include "support_command.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <iostream>
#include <optional>
#include <string>

namespace {

void usage()
{
    std::cerr << "usage: velmora-backend [--data-dir DIR] [--port N] [--host ADDR] [--dev-identity-provider NAME]...\n"
                 "                       [--access-log] [--signup-link-mail] [--rate-limit KIND.SCOPE=COUNT/SECONDS]...\n"
                 "                       [--test-control] [--fast-password-hashing]\n"
                 "  --data-dir DIR  where the database, objects, keys and mail outbox live\n"
                 "                  (default: $XDG_DATA_HOME/velmora-backend)\n"
                 "  --port N        port to listen on, 0 for any free port (default 54321)\n"
                 "  --host ADDR     address to listen on (default 127.0.0.1)\n"
                 "  --dev-identity-provider NAME\n"
                 "                  answer browser sign-in for provider NAME with the built-in\n"
                 "                  stand-in provider (development only; repeat for more names)\n"
                 "  --access-log    one line per request on stderr (off by default)\n"
                 "  --signup-link-mail\n"
                 "                  sign-up also mails a confirmation link; by default only\n"
                 "                  the one-time code this project sends confirms an address\n"
                 "  --rate-limit KIND.SCOPE=COUNT/SECONDS\n"
                 "                  allow COUNT attempts per SECONDS (COUNT 0: no limit); KIND is\n"
                 "                  sign-in, sign-up, mail (links and codes sent), verify (code\n"
                 "                  and link checks) or lookup (accounts looked up by address),\n"
                 "                  SCOPE is address (the e-mail address or account) or client\n"
                 "                  (the client's IP address). Defaults: sign-in, sign-up and\n"
                 "                  verify 30/300 each scope; mail.address 1/60 (per kind of\n"
                 "                  mail), mail.client 30/3600; lookup.address 60/3600,\n"
                 "                  lookup.client 300/3600\n"
                 "  --test-control  for tests only: the control surface under /__test/\n"
                 "                  (fault injection, mail outbox, server clock)\n"
                 "  --fast-password-hashing\n"
                 "                  for tests only: passwords hashed at argon2id's minimum\n"
                 "                  cost instead of its interactive cost (weak hashes)\n"
                 "\n"
                 "usage: velmora-backend post-notice [--data-dir DIR] (--email ADDR | --all) --title TEXT\n"
                 "                                   [--message TEXT] [--icon NAME] [--color #RRGGBB]\n"
                 "  posts an in-app notice to one account (by e-mail address) or to every account\n\n"
                 "usage: velmora-backend publish-update [--data-dir DIR] --package FILE --version V\n"
                 "                                      --secret-key-file FILE [--public-url URL] [--changelog TEXT]\n"
                 "  signs the program package FILE (a tar archive of the installed tree) and publishes\n"
                 "  it with latest.json in the public bucket LinuxUpdates; URL is the backend's address\n"
                 "  as clients reach it (default http://127.0.0.1:54321)\n"
                 "usage: velmora-backend update-keygen --secret-key-file FILE\n"
                 "  writes a new Ed25519 secret key into FILE (created owner-only, never overwritten)\n"
                 "  and prints the public key for the client build's VELMORA_UPDATE_PUBLIC_KEY\n\n";
    printSupportUsage();
}

std::string defaultDataDir()
{
    if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        return std::string(xdg) + "/velmora-backend";
    if (const char *home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/share/velmora-backend";
    return "velmora-backend-data";
}

// `post-notice`: one in-app notice into the data folder's database.
int postNotice(int argc, char **argv)
{
    std::string dataDir;
    std::optional<std::string> email;
    bool all = false;
    velmora::server::InAppNotice notice;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--all") {
            all = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        }
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--data-dir")
            dataDir = value;
        else if (arg == "--email")
            email = value;
        else if (arg == "--title")
            notice.title = value;
        else if (arg == "--message")
            notice.message = value;
        else if (arg == "--icon")
            notice.icon = value;
        else if (arg == "--color")
            notice.color = value;
        else {
            std::cerr << "velmora-backend: unknown option " << arg << '\n';
            usage();
            return 2;
        }
    }
    if (all == email.has_value() || notice.title.empty()) {
        std::cerr << "velmora-backend: post-notice needs --title and exactly one of --email and --all\n";
        return 2;
    }
    velmora::server::ServerOptions options;
    options.dataDir = dataDir.empty() ? defaultDataDir() : dataDir;
    options.quiet = true;
    try {
        velmora::server::Server server(options);
        std::cout << velmora::server::postInAppNotice(server, email, notice) << std::endl;
    } catch (const std::exception &e) {
        std::cerr << "velmora-backend: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}


// Reads "--name value" pairs after argv[1]; false (usage printed) on a
// missing value or an unknown name.
bool readOptions(int argc, char **argv, const std::map<std::string, std::string *> &names)
{
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto it = names.find(arg);
        if (it == names.end() || i + 1 >= argc) {
            std::cerr << "velmora-backend: " << (it == names.end() ? "unknown option " : "missing value for ") << arg << '\n';
            usage();
            return false;
        }
        *it->second = argv[++i];
    }
    return true;
}

std::string readKeyFile(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw std::invalid_argument("cannot read the secret key file " + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// `publish-update`: a signed package and its manifest into LinuxUpdates.
int publishUpdateCommand(int argc, char **argv)
{
    std::string dataDir, package, version, keyFile, publicUrl = "http://127.0.0.1:54321", changelog;
    bool hasChangelog = false;
    for (int i = 2; i < argc; ++i)
        hasChangelog = hasChangelog || std::string(argv[i]) == "--changelog";
    if (!readOptions(argc, argv, {{"--data-dir", &dataDir}, {"--package", &package}, {"--version", &version},
                                  {"--secret-key-file", &keyFile}, {"--public-url", &publicUrl}, {"--changelog", &changelog}}))
        return 2;
    if (package.empty() || version.empty() || keyFile.empty()) {
        std::cerr << "velmora-backend: publish-update needs --package, --version and --secret-key-file\n";
        return 2;
    }
    velmora::server::ServerOptions options;
    options.dataDir = dataDir.empty() ? defaultDataDir() : dataDir;
    options.quiet = true;
    try {
        velmora::server::UpdatePublication publication;
        publication.package = package;
        publication.version = version;
        publication.secretKeyBase64 = readKeyFile(keyFile);
        publication.publicUrl = publicUrl;
        if (hasChangelog)
            publication.changelog = changelog;
        velmora::server::Server server(options);
        std::cout << velmora::server::publishUpdate(server, publication).dump(2) << std::endl;
    } catch (const std::exception &e) {
        std::cerr << "velmora-backend: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}

// `update-keygen`: a new key pair; the secret half never overwrites a file.
int updateKeygenCommand(int argc, char **argv)
{
    std::string keyFile;
    if (!readOptions(argc, argv, {{"--secret-key-file", &keyFile}}))
        return 2;
    if (keyFile.empty()) {
        std::cerr << "velmora-backend: update-keygen needs --secret-key-file\n";
        return 2;
    }
    const auto pair = velmora::server::makeUpdateKeyPair();
    const int fd = ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::cerr << "velmora-backend: cannot create " << keyFile << " (it must not exist yet)\n";
        return 1;
    }
    const std::string line = pair.secretKey + '\n';
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!written) {
        std::cerr << "velmora-backend: cannot write " << keyFile << '\n';
        return 1;
    }
    std::cout << pair.publicKey << std::endl;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    ::umask(077);   // everything the backend and its commands write is its owner's alone

    if (argc > 1 && std::string(argv[1]) == "publish-update")
        return publishUpdateCommand(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "update-keygen")
        return updateKeygenCommand(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "post-notice")
        return postNotice(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "support")
        return runSupportCommand(argc, argv, defaultDataDir());
    velmora::server::ServerOptions options;
    options.port = 54321;
    // Configured as this project: registration mails only the code.
    options.signupConfirmationLinkMail = false;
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
        } else if (arg == "--signup-link-mail") {
            options.signupConfirmationLinkMail = true;
        } else if (arg == "--rate-limit") {
            std::string error;
            if (!velmora::server::applyRateLimitSpec(options.rateLimits, value(), &error)) {
                std::cerr << "velmora-backend: " << error << '\n';
                return 2;
            }
        } else if (arg == "--test-control") {
            options.testControl = true;
        } else if (arg == "--fast-password-hashing") {
            options.fastPasswordHashing = true;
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
