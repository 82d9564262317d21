// A large multipart upload through the local backend's transfer functions
// over loopback: multipart-init, parts signed and PUT with as many in flight
// as the server answers, multipart-complete joining them on disk, then the
// joined object read back. Prints one JSON line per phase with the bytes,
// seconds, MiB/s and the server's peak resident memory so far.
//
//   bench_transfers [size in MiB, default 1024] [part size in MiB, default: the server's]
//   bench_transfers --quick   (8 MiB in parts of 1 MiB: a check that every
//                              step still runs; the figures mean nothing)
//
// The server runs in a child process so its memory is measured alone; the
// bytes are generated on the fly, never held by the client.

#include "bench_backend.h"
#include "bench_pattern.h"
#include "server/server.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

using namespace velmora::server;
using json = nlohmann::json;

namespace {

// The body of one part: bytes [from, from + length) of the whole file.
struct PartSource {
    std::uint64_t from = 0;
    std::uint64_t length = 0;
    std::uint64_t sent = 0;
};

// libcurl read callback for one part's PUT body. It writes the pattern bytes that start at offset
// from + sent of the whole file, so every part carries the same bytes as the same offsets of the
// joined object. Example: part 3 with 1 MiB parts has from = 2097152, and a first 65536-byte
// buffer gets offsets 2097152 to 2162687.
size_t readPart(char *out, size_t size, size_t n, void *user)
{
    auto *s = static_cast<PartSource *>(user);
    // Clamped to what is left of the part. Once sent reaches length, 0 is returned and curl ends
    // the body.
    const auto want = std::min<std::uint64_t>(size * n, s->length - s->sent);
    velmora::bench::fillPattern(out, s->from + s->sent, static_cast<std::size_t>(want));
    s->sent += want;
    return static_cast<size_t>(want);
}

struct Sink {
    std::uint64_t received = 0;
    // When set, writeSink samples the incoming bytes against the pattern. It is used only for the
    // download.
    bool check = false;
    bool intact = true;
    std::string text;   // small answers are kept
};

size_t writeSink(char *in, size_t size, size_t n, void *user)
{
    auto *s = static_cast<Sink *>(user);
    const auto len = size * n;
    // Checks every 4093rd byte of each chunk at its file offset received + i. A 16384-byte chunk
    // at received 0 checks offsets 0, 4093, 8186, 12279 and 16372. One mismatch leaves intact
    // false for good.
    if (s->check)
        for (size_t i = 0; i < len; i += 4093)
            s->intact = s->intact && static_cast<unsigned char>(in[i]) == velmora::bench::patternByte(s->received + i);
    // Only the first 4096 bytes are kept, so a large body never grows this string.
    if (s->text.size() < 4096)
        s->text.append(in, std::min<size_t>(len, 4096 - s->text.size()));
    s->received += len;
    return len;
}

// libcurl header callback, called once per header line. Only lines starting with exactly "ETag:"
// or "etag:" are taken. Leading spaces and trailing CR, LF and spaces are trimmed, so "ETag:
// \"x\"\r\n" stores "\"x\"" in the string passed as user.
size_t headerLine(char *in, size_t size, size_t n, void *user)
{
    std::string line(in, size * n);
    if (line.size() > 5 && (line.compare(0, 5, "ETag:") == 0 || line.compare(0, 5, "etag:") == 0)) {
        auto value = line.substr(5);
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of("\r\n ") + 1);
        *static_cast<std::string *>(user) = value;
    }
    // Returning the full length tells curl the line was consumed.
    return size * n;
}

// POSTs `body` as JSON to `url` with `headers`; throws unless the answer is 200.
json postJson(const std::string &url, const std::vector<std::string> &headers, const json &body, const std::string &what)
{
    CURL *c = curl_easy_init();
    Sink answer;
    const auto text = body.dump();
    curl_slist *list = curl_slist_append(nullptr, "Content-Type: application/json");
    for (const auto &h : headers)
        list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    // libcurl keeps only the pointer here. text is declared before the perform and lives until the
    // function returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeSink);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    const auto rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    // status stays 0 when no answer arrived. The error carries at most the 4096 kept bytes of the
    // answer.
    if (rc != CURLE_OK || status != 200)
        throw std::runtime_error(what + " failed: " + std::to_string(status) + ' ' + answer.text);
    // json::parse throws on a body that is not JSON.
    return json::parse(answer.text);
}

json callFunction(const std::string &url, const std::string &token, const std::string &name, const json &body)
{
    return postJson(url + "/functions/v1/" + name, {"Authorization: Bearer " + token}, body, name);
}

// A new account's access token: the functions only take a token whose
// session exists.
std::string signedUpToken(const std::string &url, const std::string &anonKey)
{
    const json session = postJson(url + "/auth/v1/signup", {"apikey: " + anonKey},
                                  {{"email", "bench@example.com"}, {"password", "bench-password-1"}}, "signup");
    // An answer without access_token yields an empty string.
    return session.value("access_token", std::string());
}

void report(const char *mode, std::uint64_t bytes, std::chrono::steady_clock::duration took, pid_t server)
{
    // Floored at 1 ms so MiB/s never divides by zero. Example: 1073741824 bytes in 4 s gives 256
    // MiB/s.
    const double seconds = std::max(0.001, std::chrono::duration<double>(took).count());
    std::cout << json{{"mode", mode},
                      {"bytes", bytes},
                      {"seconds", seconds},
                      {"mib_per_s", bytes / 1048576.0 / seconds},
                      {"server_peak_rss_mib", velmora::bench::peakRssMiB(server)}}
                     .dump()
              << std::endl;
}

// One part PUT in flight.
struct Transfer {
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    // source and answer are handed to curl by address. Transfer is therefore held through
    // unique_ptr so these addresses stay fixed while the map changes.
    PartSource source;
    Sink answer;
    std::string etag;
    int part = 0;
};

} // namespace

int main(int argc, char **argv)
{
    // --quick is recognised only as the first argument.
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    // MiB shifted into bytes, so "64" becomes 67108864. A non-numeric size parses to 0 and gets
    // the usage message.
    const std::uint64_t size = (quick ? 8 : argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
    // 0 means keep the server's part size; a negative value is rejected.
    const std::int64_t partSizeOption = quick ? 1 << 20 : argc > 2 ? std::strtoll(argv[2], nullptr, 10) << 20 : 0;
    if (size == 0 || partSizeOption < 0) {
        std::cerr << "usage: bench_transfers [size in MiB [part size in MiB]] | --quick\n";
        return 2;
    }
    const std::filesystem::path dataDir = velmora::bench::makeDataDir("velmora-bench-transfers");
    if (dataDir.empty())
        return 1;

    velmora::bench::ChildServer child;
    const auto backend = velmora::bench::startBackendChild(child, "bench_transfers", dataDir, velmora::bench::BackendKey::Anon,
                                                           [&](ServerOptions &o) {
                                                               // The server's part size is overridden only when one
                                                               // was given.
                                                               if (partSizeOption > 0)
                                                                   o.multipartPartSize = partSizeOption;
                                                           });
    if (!backend)
        return 1;
    const std::string &url = backend->url;
    const std::string &anonKey = backend->key;

    curl_global_init(CURL_GLOBAL_DEFAULT);
    int rc = 0;
    try {
        const std::string token = signedUpToken(url, anonKey);
        const auto started = std::chrono::steady_clock::now();
        const auto init = callFunction(url, token, "multipart-init", {{"filename", "bench.bin"}, {"mime_type", "application/octet-stream"}, {"size_bytes", size}, {"kind", "file"}});
        const auto objectKey = init["object_key"].get<std::string>();
        const auto uploadId = init["upload_id"].get<std::string>();
        // The server decides both the part size and how many PUTs may be in flight.
        const auto partSize = init["part_size"].get<std::uint64_t>();
        const auto inFlight = init["max_concurrency"].get<int>();
        // Ceiling division: 1024 MiB in 100 MiB parts gives 11 parts, the last of 24 MiB.
        const int parts = static_cast<int>((size + partSize - 1) / partSize);

        CURLM *multi = curl_multi_init();
        std::map<CURL *, std::unique_ptr<Transfer>> running;
        std::map<int, std::string> etags;
        int next = 1;
        auto startPart = [&](int part) {
            // Each part is signed just before its PUT. The signing calls block this loop and count
            // in the multipart timing.
            const auto signedPart = callFunction(url, token, "multipart-sign-part", {{"object_key", objectKey}, {"upload_id", uploadId}, {"part_number", part}});
            auto t = std::make_unique<Transfer>();
            t->part = part;
            t->source.from = static_cast<std::uint64_t>(part - 1) * partSize;
            // Only the last part can be shorter than partSize.
            t->source.length = std::min<std::uint64_t>(partSize, size - t->source.from);
            t->easy = curl_easy_init();
            t->headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
            // An empty Expect header keeps curl from waiting for a 100-continue before sending the
            // body.
            t->headers = curl_slist_append(t->headers, "Expect:");
            curl_easy_setopt(t->easy, CURLOPT_URL, signedPart["url"].get<std::string>().c_str());
            curl_easy_setopt(t->easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(t->easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t->source.length));
            curl_easy_setopt(t->easy, CURLOPT_READFUNCTION, readPart);
            curl_easy_setopt(t->easy, CURLOPT_READDATA, &t->source);
            curl_easy_setopt(t->easy, CURLOPT_HTTPHEADER, t->headers);
            curl_easy_setopt(t->easy, CURLOPT_WRITEFUNCTION, writeSink);
            curl_easy_setopt(t->easy, CURLOPT_WRITEDATA, &t->answer);
            curl_easy_setopt(t->easy, CURLOPT_HEADERFUNCTION, headerLine);
            curl_easy_setopt(t->easy, CURLOPT_HEADERDATA, &t->etag);
            // A 1 MiB buffer lets readPart fill larger chunks per call.
            curl_easy_setopt(t->easy, CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
            curl_multi_add_handle(multi, t->easy);
            // Keyed by easy handle so a finished message leads back to its Transfer.
            running[t->easy] = std::move(t);
        };
        // Fills the pipeline up to the server's concurrency before the loop starts.
        while (next <= parts && static_cast<int>(running.size()) < inFlight)
            startPart(next++);
        while (!running.empty()) {
            int active = 0;
            curl_multi_perform(multi, &active);
            int queued = 0;
            while (CURLMsg *m = curl_multi_info_read(multi, &queued)) {
                if (m->msg != CURLMSG_DONE)
                    continue;
                auto it = running.find(m->easy_handle);
                long status = 0;
                curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
                // Any failed part ends the whole bench through the catch below.
                if (m->data.result != CURLE_OK || status != 200)
                    throw std::runtime_error("part " + std::to_string(it->second->part) + " failed: " + std::to_string(status) + ' ' + it->second->answer.text);
                // std::map orders the ETags by part number, which is the order the complete call
                // lists them.
                etags[it->second->part] = it->second->etag;
                curl_multi_remove_handle(multi, m->easy_handle);
                curl_slist_free_all(it->second->headers);
                curl_easy_cleanup(m->easy_handle);
                running.erase(it);
                // Each finished part starts the next one, keeping inFlight PUTs running until
                // parts run out.
                if (next <= parts)
                    startPart(next++);
            }
            if (!running.empty())
                curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
        curl_multi_cleanup(multi);
        // Timed from before multipart-init, so init and every signing call are included.
        report("multipart", size, std::chrono::steady_clock::now() - started, child.pid());

        const auto joinStarted = std::chrono::steady_clock::now();
        json list = json::array();
        for (const auto &[n, etag] : etags)
            list.push_back({{"PartNumber", n}, {"ETag", etag}});
        callFunction(url, token, "multipart-complete", {{"object_key", objectKey}, {"upload_id", uploadId}, {"parts", list}});
        report("complete", size, std::chrono::steady_clock::now() - joinStarted, child.pid());

        // Read back through the owner's authenticated storage address.
        const auto downloadStarted = std::chrono::steady_clock::now();
        CURL *c = curl_easy_init();
        Sink body;
        // Samples the download against the same pattern the parts were built from.
        body.check = true;
        const std::string auth = "Authorization: Bearer " + token;
        curl_slist *headers = curl_slist_append(nullptr, auth.c_str());
        curl_easy_setopt(c, CURLOPT_URL, (url + "/storage/v1/object/authenticated/velmora/" + objectKey).c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeSink);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 1L << 20);
        // The curl result is not read. Status, byte count and the pattern samples decide success.
        curl_easy_perform(c);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(c);
        // Needs HTTP 200, exactly size bytes and no sampled mismatch.
        if (status != 200 || body.received != size || !body.intact)
            throw std::runtime_error("download failed: " + std::to_string(status) + ", " + std::to_string(body.received) + " bytes, " + (body.intact ? "intact" : "corrupt"));
        report("download", size, std::chrono::steady_clock::now() - downloadStarted, child.pid());
    } catch (const std::exception &e) {
        std::cerr << "bench_transfers: " << e.what() << std::endl;
        rc = 1;
    }
    // Reached on success and on failure alike, so the server child is stopped and its data folder
    // removed either way.
    child.stop();
    std::error_code ec;
    std::filesystem::remove_all(dataDir, ec);
    return rc;
}
