#pragma once

// One kept-alive libcurl connection for the benches that drive the backend
// from their own threads: GET and POST with header lists kept for the
// client's lifetime, the status answered and the body kept up to a cap.

#include <curl/curl.h>

#include <string>
#include <vector>

namespace velmora::bench {

class BenchHttp {
public:
    explicit BenchHttp(std::string base, size_t answerCap = 64 * 1024)
        : base_(std::move(base)), cap_(answerCap), c_(curl_easy_init())
    {
        curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(c_, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(c_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c_, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(c_, CURLOPT_TIMEOUT, 120L);
    }
    ~BenchHttp()
    {
        for (auto *list : lists_)
            curl_slist_free_all(list);
        curl_easy_cleanup(c_);
    }
    BenchHttp(const BenchHttp &) = delete;
    BenchHttp &operator=(const BenchHttp &) = delete;

    // Connects from the local address `address` (a loopback address such as
    // 127.0.0.7): the server shares its connections by client address, so
    // many clients come from many addresses, as they would in use.
    void from(const std::string &address)
    {
        interface_ = "host!" + address;
        curl_easy_setopt(c_, CURLOPT_INTERFACE, interface_.c_str());
    }

    // A header list kept for the client's lifetime.
    curl_slist *headers(const std::vector<std::string> &lines)
    {
        curl_slist *list = nullptr;
        for (const auto &line : lines)
            list = curl_slist_append(list, line.c_str());
        lists_.push_back(list);
        return list;
    }

    // The status (0 when the transfer failed); the body in answer().
    long get(const std::string &path, curl_slist *headers)
    {
        curl_easy_setopt(c_, CURLOPT_HTTPGET, 1L);
        return perform(path, headers);
    }
    long post(const std::string &path, curl_slist *headers, const std::string &body)
    {
        curl_easy_setopt(c_, CURLOPT_POST, 1L);
        curl_easy_setopt(c_, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        return perform(path, headers);
    }
    const std::string &answer() const { return answer_; }

private:
    static size_t collect(char *in, size_t size, size_t n, void *user)
    {
        auto *self = static_cast<BenchHttp *>(user);
        if (self->answer_.size() < self->cap_)
            self->answer_.append(in, size * n);
        return size * n;
    }

    long perform(const std::string &path, curl_slist *headers)
    {
        answer_.clear();
        const std::string url = base_ + path;
        curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c_, CURLOPT_HTTPHEADER, headers);
        if (curl_easy_perform(c_) != CURLE_OK)
            return 0;
        long status = 0;
        curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

    std::string base_;
    size_t cap_;
    CURL *c_;
    std::string answer_;
    std::string interface_;
    std::vector<curl_slist *> lists_;
};

} // namespace velmora::bench
