/*
 * Runs the support staff's list, reply and status verbs against a running backend over HTTP.
 * runSupportCommand reads flag and value pairs into a map and mints a service_role key that lasts
 * five minutes from the data folder's signing secret. It then builds one Backend with that key and
 * hands it to the chosen verb. Verbs talk to REST through Backend::call, which sends and reads
 * JSON, and to storage through Backend::send, which can stream a file; reply and status first turn
 * a short ticket id into the full one. A Usage error ends with exit status 2 and the usage text,
 * any other exception with status 1.
 */
#include "support_command.h"

#include "core/jwt.h"
#include "core/json_reader.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>

namespace {

using json = nlohmann::json;

// Thrown for wrong command-line use only; runSupportCommand catches it apart from other errors to
// print the usage and answer 2 instead of 1.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One HTTP reply, unjudged: the response code and the whole body as text; callers of send check
// the status themselves.
struct Answer {
    long status = 0;
    std::string body;
};

// One request to the running backend as service_role. `upload`, when
// given, is streamed from disk as the body.
class Backend {
public:
    Backend(std::string url, std::string key) : url_(std::move(url)), key_(std::move(key))
    {
        while (!url_.empty() && url_.back() == '/')
            url_.pop_back();
    }
    // reply builds an attachment's public link from this.
    const std::string &url() const { return url_; }

    // The same key goes out as apikey and as bearer token. Any HTTP status is returned as is; this
    // throws only when libcurl cannot start, the upload file cannot be opened or the transfer
    // itself fails.
    Answer send(const std::string &method, const std::string &path, const std::string &contentType, const std::string &body,
                const std::optional<std::filesystem::path> &upload = std::nullopt, const std::string &prefer = {}) const
    {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl)
            throw std::runtime_error("cannot start an HTTP request");
        Answer answer;
        const std::string target = url_ + path;
        curl_slist *headers = nullptr;
        headers = curl_slist_append(headers, ("apikey: " + key_).c_str());
        headers = curl_slist_append(headers, ("Authorization: Bearer " + key_).c_str());
        headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
        // An empty Expect header keeps libcurl from sending "Expect: 100-continue" and waiting on
        // the server before a body.
        headers = curl_slist_append(headers, "Expect:");
        if (!prefer.empty())
            headers = curl_slist_append(headers, ("Prefer: " + prefer).c_str());
        // The list must outlive curl_easy_perform, since libcurl keeps the pointer given to
        // CURLOPT_HTTPHEADER rather than a copy.
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);
        curl_easy_setopt(curl.get(), CURLOPT_URL, target.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
        // The custom verb only renames the method; the body options below still apply, so a PATCH
        // carries its JSON like a POST.
        curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
        // The unary + turns the captureless lambda into a plain function pointer, the only
        // callable form the variadic curl_easy_setopt can take.
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, +[](char *data, size_t size, size_t count, void *out) {
            static_cast<std::string *>(out)->append(data, size * count);
            return size * count;
        });
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
        // Declared outside the branch so the file stays open until curl_easy_perform has read all
        // of it.
        std::unique_ptr<FILE, decltype(&std::fclose)> file(nullptr, std::fclose);
        if (upload) {
            file.reset(std::fopen(upload->c_str(), "rb"));
            if (!file)
                throw std::runtime_error("cannot read " + upload->string());
            // With READDATA set and no read callback, libcurl reads the body from the FILE with
            // fread; the size is given up front from the file on disk.
            curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
            curl_easy_setopt(curl.get(), CURLOPT_READDATA, file.get());
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(std::filesystem::file_size(*upload)));
        } else if (method != "GET") {
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
        const CURLcode code = curl_easy_perform(curl.get());
        // Only transport failures throw here; an HTTP error status comes back in the Answer.
        if (code != CURLE_OK)
            throw std::runtime_error(url_ + ": " + curl_easy_strerror(code));
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
        return answer;
    }

    // A null body is sent as an empty one. Any status outside 200..299 throws with the backend's
    // text; an empty 2xx answer, such as one asked for with return=minimal, gives a null json.
    json call(const std::string &method, const std::string &path, const json &body, const std::string &prefer = {}) const
    {
        const Answer answer = send(method, path, "application/json", body.is_null() ? std::string() : body.dump(), std::nullopt, prefer);
        if (answer.status < 200 || answer.status > 299)
            throw std::runtime_error("the backend answered " + std::to_string(answer.status) + ": " + answer.body);
        if (answer.body.empty())
            return json();
        // Nesting bounded as anywhere; a long list of tickets may hold any
        // number of values.
        auto read = velmora::server::readJson(answer.body, {velmora::server::kMaxJsonDepth, std::numeric_limits<std::size_t>::max()});
        if (!read.ok())
            throw std::runtime_error("the backend's answer does not read: " + velmora::server::jsonFaultMessage(read.fault));
        return std::move(read.value);
    }

private:
    std::string url_;
    std::string key_;
};

// A missing file reads as an empty line and fails the same length check. The token is stamped now
// and expires 300 s later, long enough for one command.
std::string serviceKey(const std::filesystem::path &dataDir)
{
    std::ifstream in(dataDir / "jwt_secret");
    std::string secret;
    std::getline(in, secret);
    if (secret.size() < 32)
        throw std::runtime_error("no signing secret in " + dataDir.string() + " (has the backend run there?)");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return velmora::server::signJwtHs256({{"iss", "supabase"}, {"ref", "local"}, {"role", "service_role"}, {"iat", now}, {"exp", now + 300}},
                                         secret);
}

// The only values list, status and the ticket table are given for a status.
const std::set<std::string> kStatuses = {"open", "in_progress", "resolved", "closed"};

std::string checkedStatus(const std::string &status)
{
    if (!kStatuses.contains(status))
        throw Usage("a status is one of open, in_progress, resolved, closed");
    return status;
}

// The ticket's full id: `id` names one ticket whole or by the start of its
// id (at least 8 characters, as the client shows it).
std::string resolveTicket(const Backend &backend, const std::string &id)
{
    // Only hex digits and dashes pass, so the prefix cannot carry other characters; "AB12cd34"
    // passes and is lowered to "ab12cd34" to match stored ids.
    if (id.size() < 8 || id.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos)
        throw Usage("--ticket takes a ticket id or its first 8 characters or more");
    std::string lower = id;
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Every ticket is fetched unfiltered and matched here, by rfind at position 0 as a prefix
    // test.
    const json tickets = backend.call("POST", "/rest/v1/rpc/support_staff_tickets", json::object());
    std::optional<std::string> found;
    for (const auto &t : tickets) {
        const std::string full = t.value("id", "");
        // A ticket without an id reads as "", which no prefix of eight or more characters matches.
        if (full.rfind(lower, 0) != 0)
            continue;
        // Two matches fail rather than pick one, so a short prefix never changes the wrong ticket.
        if (found)
            throw std::runtime_error("more than one ticket begins with " + id);
        found = full;
    }
    if (!found)
        throw std::runtime_error("no ticket " + id);
    return *found;
}

// Characters other than letters, digits, '_', '-', '.' and whitespace become '_', then each run of
// whitespace becomes one '_': "my file (1).png" gives "my file _1_.png", then "my_file__1_.png".
std::string cleanFileName(const std::string &name)
{
    static const std::regex unsafe(R"([^A-Za-z0-9_\s\-\.])");
    static const std::regex blanks(R"(\s+)");
    return std::regex_replace(std::regex_replace(name, unsafe, "_"), blanks, "_");
}

// The extension is lowered first, so "SHOT.PNG" gives image/png; an unknown extension or none
// gives application/octet-stream.
std::string mediaType(const std::filesystem::path &file)
{
    static const std::map<std::string, std::string> types = {
        {".png", "image/png"},  {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".webp", "image/webp"},
        {".bmp", "image/bmp"},  {".pdf", "application/pdf"}, {".txt", "text/plain"}, {".zip", "application/zip"}};
    std::string ext = file.extension().string();
    for (char &c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

// A bad --status fails before any request. Each ticket prints on two lines; a missing field prints
// as empty or 0.
int list(const Backend &backend, const std::map<std::string, std::string> &options)
{
    json params = json::object();
    if (options.contains("--status"))
        params["p_status"] = checkedStatus(options.at("--status"));
    const json tickets = backend.call("POST", "/rest/v1/rpc/support_staff_tickets", params);
    for (const auto &t : tickets) {
        std::cout << t.value("id", "") << "  " << t.value("status", "") << "  " << t.value("priority", "") << "  " << t.value("category", "") << "  "
                  << t.value("user_email", "") << "  replies " << t.value("reply_count", 0) << " (unread " << t.value("unread_by_user", 0)
                  << ")  " << t.value("created_at", "") << "\n    " << t.value("subject", "") << '\n';
    }
    return 0;
}

// The ticket is resolved before anything is uploaded, so a bad id leaves no stray attachment.
// Prints the new reply's id.
int reply(const Backend &backend, const std::map<std::string, std::string> &options)
{
    if (!options.contains("--ticket") || !options.contains("--message"))
        throw Usage("support reply needs --ticket and --message");
    const std::string ticket = resolveTicket(backend, options.at("--ticket"));
    json files = json::array();
    if (options.contains("--attach")) {
        const std::filesystem::path file = options.at("--attach");
        if (!std::filesystem::is_regular_file(file))
            throw std::runtime_error("no file " + file.string());
        // The millisecond stamp in the key keeps two uploads of the same file name to one ticket
        // apart, giving keys like "staff/<ticket>/<ms>_shot.png".
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        const std::string key = "staff/" + ticket + "/" + std::to_string(ms) + "_" + cleanFileName(file.filename().string());
        // Streams the file from disk with an empty body string; send does not judge the status, so
        // it is checked here.
        const Answer up = backend.send("POST", "/storage/v1/object/support-attachments/" + key, mediaType(file), {}, file);
        if (up.status < 200 || up.status > 299)
            throw std::runtime_error("the attachment was refused (" + std::to_string(up.status) + "): " + up.body);
        // The reply records the public download path of the object, not the path it was uploaded
        // to.
        files.push_back(backend.url() + "/storage/v1/object/public/support-attachments/" + key);
    }
    json row = {{"ticket_id", ticket}, {"message", options.at("--message")}, {"is_admin", true}, {"attached_files", files}};
    if (options.contains("--name"))
        row["user_name"] = options.at("--name");
    // return=representation makes the backend answer with the inserted rows, from which the first
    // row's id is printed; anything else prints an empty line.
    const json created = backend.call("POST", "/rest/v1/support_ticket_replies", row, "return=representation");
    std::cout << (created.is_array() && !created.empty() ? created[0].value("id", "") : std::string()) << std::endl;
    return 0;
}

// The status is checked before any request. Moving to resolved stamps resolved_at; any other
// status clears it to null.
int status(const Backend &backend, const std::map<std::string, std::string> &options)
{
    if (!options.contains("--ticket") || !options.contains("--status"))
        throw Usage("support status needs --ticket and --status");
    const std::string value = checkedStatus(options.at("--status"));
    const std::string ticket = resolveTicket(backend, options.at("--ticket"));
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // "YYYY-MM-DDTHH:MM:SSZ" takes 20 characters and the terminator, well within 32; gmtime makes
    // the stamp UTC.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&seconds));
    const json change = {{"status", value}, {"updated_at", stamp}, {"resolved_at", value == "resolved" ? json(stamp) : json()}};
    // Filters on the resolved full id; return=minimal gives an empty answer, which call returns as
    // null and which is dropped.
    backend.call("PATCH", "/rest/v1/support_tickets?id=eq." + ticket, change, "return=minimal");
    std::cout << ticket << ' ' << value << std::endl;
    return 0;
}

} // namespace

void printSupportUsage()
{
    std::cerr << "usage: velmora-backend support list   [--data-dir DIR] [--url URL] [--status STATUS]\n"
                 "       velmora-backend support reply  [--data-dir DIR] [--url URL] --ticket ID --message TEXT\n"
                 "                                      [--attach FILE] [--name NAME]\n"
                 "       velmora-backend support status [--data-dir DIR] [--url URL] --ticket ID --status STATUS\n"
                 "  the support staff's commands, run against a running backend (URL, default\n"
                 "  http://127.0.0.1:54321) whose data folder is DIR; a ticket is named by its\n"
                 "  id or its first 8 characters or more; STATUS is open, in_progress, resolved\n"
                 "  or closed\n";
}

// argv[2] is the verb; from argv[3] on, arguments must come as known flag and value pairs, and a
// repeated flag keeps its last value. Fewer than three arguments is bad usage, status 2.
int runSupportCommand(int argc, char **argv, const std::string &defaultDataDir)
{
    if (argc < 3) {
        printSupportUsage();
        return 2;
    }
    const std::string verb = argv[2];
    static const std::set<std::string> known = {"--data-dir", "--url", "--status", "--ticket", "--message", "--attach", "--name"};
    std::map<std::string, std::string> options;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        // A known flag with nothing after it is as bad as an unknown one.
        if (!known.contains(arg) || i + 1 >= argc) {
            std::cerr << "velmora-backend: bad option " << arg << '\n';
            printSupportUsage();
            return 2;
        }
        options[arg] = argv[++i];
    }
    try {
        // The key is made inside the try, so a data folder without its secret ends with status 1.
        const std::string dataDir = options.contains("--data-dir") ? options["--data-dir"] : defaultDataDir;
        const Backend backend(options.contains("--url") ? options["--url"] : "http://127.0.0.1:54321", serviceKey(dataDir));
        if (verb == "list")
            return list(backend, options);
        if (verb == "reply")
            return reply(backend, options);
        if (verb == "status")
            return status(backend, options);
        // An unknown verb is found only after the key is made, so where there is no secret it
        // reports status 1 rather than usage.
        throw Usage("unknown support command " + verb);
    } catch (const Usage &e) {
        std::cerr << "velmora-backend: " << e.what() << '\n';
        printSupportUsage();
        return 2;
    } catch (const std::exception &e) {
        std::cerr << "velmora-backend: " << e.what() << std::endl;
        return 1;
    }
}
