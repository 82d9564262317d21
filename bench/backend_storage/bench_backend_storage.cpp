// Uploads and downloads one large object (generated on the fly, never
// stored by the client) through the local backend's storage over loopback,
// printing MB/s both ways and the server's peak resident memory.
//
//   bench_backend_storage [size in MiB, default 1024]
//
// The server runs in a child process so its memory is measured alone.

#include "bench_child.h"
#include "server/server.h"
#include "storage/storage_service.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

using namespace velmora::server;

namespace {

// Deterministic bytes: position-dependent, so the download can be checked.
inline unsigned char byteAt(std::uint64_t pos)
{
    // The position times a constant, shifted right by 13 and cut to a byte; the same position
    // always gives the same byte, so the download can be checked without keeping the upload.
    return static_cast<unsigned char>((pos * 2654435761u) >> 13);
}

// The upload's generator: `sent` counts bytes already handed to libcurl.
struct Source {
    std::uint64_t size;
    std::uint64_t sent = 0;
};

// Fills up to size * n bytes continuing at `sent`; once `sent` reaches `size` it returns 0, which
// ends the body. For 1 MiB in 16 KiB calls that is 64 full calls, then 0.
size_t readBody(char *out, size_t size, size_t n, void *user)
{
    auto *s = static_cast<Source *>(user);
    const auto want = std::min<std::uint64_t>(size * n, s->size - s->sent);
    for (std::uint64_t i = 0; i < want; ++i)
        out[i] = static_cast<char>(byteAt(s->sent + i));
    s->sent += want;
    return static_cast<size_t>(want);
}

// Where the download's bytes are counted and checked, and where the upload's answer text is kept.
struct Sink {
    std::uint64_t received = 0;
    bool intact = true;
    std::string small;   // a short body (an error answer) is kept
};

// Checks bytes 0, 4093, 8186 and so on of each chunk against their absolute offset received + i;
// sampling starts again at each chunk's first byte.
size_t writeBody(char *in, size_t size, size_t n, void *user)
{
    auto *s = static_cast<Sink *>(user);
    const auto len = size * n;
    for (size_t i = 0; i < len; i += 4093)   // sample the pattern, cheaply
        if (static_cast<unsigned char>(in[i]) != byteAt(s->received + i))
            s->intact = false;
    // At most 512 bytes are kept in all, enough to show an error answer.
    if (s->small.size() < 512)
        s->small.append(in, std::min<size_t>(len, 512 - s->small.size()));
    s->received += len;
    return len;
}

// Decimal megabytes per second: 1024 MiB (1073741824 bytes) in 2 s gives 536.9.
double mbPerSecond(std::uint64_t bytes, std::chrono::steady_clock::duration d)
{
    return bytes / 1e6 / std::chrono::duration<double>(d).count();
}

} // namespace

int main(int argc, char **argv)
{
    // An argument that is not a number reads as 0, which gives an empty object; 1024 MiB shifted
    // by 20 is 1073741824 bytes.
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const std::uint64_t size = mib << 20;
    const std::filesystem::path dataDir = velmora::bench::makeDataDir("velmora-bench");
    if (dataDir.empty())
        return 1;

    velmora::bench::ChildServer child;
    const bool up = child.start([&](const velmora::bench::ChildServer::Ready &ready) {
        ServerOptions options;
        options.dataDir = dataDir;
        options.quiet = true;
        Server server(options);
        server.storage().createBucket("bench", false);
        server.start();
        ready(server.url() + '\n' + server.serviceRoleKey() + '\n');
    });
    if (!up) {
        std::cerr << "bench_backend_storage: the backend did not start\n";
        return 1;
    }
    const std::string url = velmora::bench::helloLine(child.hello(), 0);
    const std::string key = velmora::bench::helloLine(child.hello(), 1);
    const std::string auth = "Authorization: Bearer " + key;

    curl_global_init(CURL_GLOBAL_DEFAULT);
    int rc = 0;

    // Upload.
    {
        CURL *c = curl_easy_init();
        Source src{size};
        Sink answer;
        answer.intact = false;
        curl_slist *headers = curl_slist_append(nullptr, auth.c_str());
        headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
        curl_easy_setopt(c, CURLOPT_URL, (url + "/storage/v1/object/bench/big.bin").c_str());
        // CURLOPT_UPLOAD streams the body through readBody with the size from INFILESIZE_LARGE;
        // the custom request turns the method into POST.
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "POST");
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
        curl_easy_setopt(c, CURLOPT_READDATA, &src);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char *in, size_t s, size_t n, void *u) {
            static_cast<std::string *>(u)->append(in, s * n);
            return s * n;
        });
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.small);
        // 2L << 20 is a 2 MiB upload buffer, so each readBody call can fill up to that much.
        curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 2L << 20);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        const auto t0 = std::chrono::steady_clock::now();
        const auto res = curl_easy_perform(c);
        const auto t1 = std::chrono::steady_clock::now();
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        // Only status 200 counts as a stored upload.
        if (res != CURLE_OK || status != 200) {
            std::cerr << "upload failed: " << curl_easy_strerror(res) << " status " << status << ' ' << answer.small << '\n';
            rc = 1;
        } else {
            std::printf("upload   %llu MiB  %8.1f MB/s\n", static_cast<unsigned long long>(mib), mbPerSecond(size, t1 - t0));
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(c);
    }

    // Download.
    if (rc == 0) {
        CURL *c = curl_easy_init();
        Sink sink;
        curl_slist *headers = curl_slist_append(nullptr, auth.c_str());
        curl_easy_setopt(c, CURLOPT_URL, (url + "/storage/v1/object/authenticated/bench/big.bin").c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        // A 512 KiB receive buffer; writeBody's sampling restarts at each chunk it gets.
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        const auto t0 = std::chrono::steady_clock::now();
        const auto res = curl_easy_perform(c);
        const auto t1 = std::chrono::steady_clock::now();
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        // Success needs the exact byte count and every sampled byte matching its position.
        if (res != CURLE_OK || status != 200 || sink.received != size || !sink.intact) {
            std::cerr << "download failed: " << curl_easy_strerror(res) << " status " << status << " bytes " << sink.received
                      << (sink.intact ? "" : " (corrupted)") << '\n';
            rc = 1;
        } else {
            std::printf("download %llu MiB  %8.1f MB/s\n", static_cast<unsigned long long>(mib), mbPerSecond(size, t1 - t0));
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(c);
    }

    std::printf("server peak RSS %.1f MB\n", velmora::bench::peakRssMiB(child.pid()));
    child.stop();
    curl_global_cleanup();
    std::error_code ec;
    // With an error_code, failing to delete the data folder does not throw or change the exit
    // status.
    std::filesystem::remove_all(dataDir, ec);
    return rc;
}
