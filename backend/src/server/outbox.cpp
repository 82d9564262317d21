/*
 * Writes each mail as a numbered owner-only file in a folder and reads them back in order, parsing
 * the To and Subject headers and the body. A mutex keeps numbering, writing and reading to one at
 * a time. The zero-padded sequence at the front of each file name makes name order equal write
 * order.
 */
#include "server/outbox.h"

#include "core/clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

namespace velmora::server {

// Formats milliseconds since the epoch as UTC ISO 8601 with six fraction digits; for example, 1500
// gives 1970-01-01T00:00:01.500000Z.
std::string formatTimestamp(std::int64_t millis)
{
    const std::time_t secs = static_cast<std::time_t>(millis / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>((millis % 1000) * 1000));
    return buf;
}

namespace {

// Writes `text` as a new file, owner-only; a file that could not be written
// whole (a full disk) is removed and the system error thrown.
void writeWhole(const std::filesystem::path &path, const std::string &text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    std::size_t done = 0;
    int error = 0;
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried, and a write of zero bytes counts as a full disk.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // A failing close can still lose written data, so its error counts unless an earlier one is
    // already kept.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        ::unlink(path.c_str());
        throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
    }
}

} // namespace

Outbox::Outbox(std::filesystem::path folder, bool log) : folder_(std::move(folder)), log_(log)
{
    std::filesystem::create_directories(folder_);
    // Starting the sequence at the number of entries already present makes new names continue
    // after the files already in the folder.
    for (const auto &entry : std::filesystem::directory_iterator(folder_))
        ++sequence_;
}

void Outbox::sendMail(const std::string &to, const std::string &subject, const std::string &body)
{
    std::lock_guard lock(mutex_);
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    char name[64];
    // Sequence 3 at wall time T gives "00000003-T.eml".
    std::snprintf(name, sizeof name, "%08lu-%lld.eml", ++sequence_, static_cast<long long>(wall));
    const std::string text = "To: " + to + "\nSubject: " + subject + "\n\n" + body + "\n";
    writeWhole(folder_ / name, text);
    if (log_)
        std::clog << "[mail] " << (folder_ / name).string() << "\n" << text << std::flush;
}

std::vector<MailMessage> Outbox::messages() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(folder_))
        if (entry.path().extension() == ".eml")
            files.push_back(entry.path());
    // Sorting by path puts the zero-padded sequence first, so messages come out in write order.
    std::sort(files.begin(), files.end());
    std::vector<MailMessage> out;
    for (const auto &f : files) {
        std::ifstream in(f, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string text = ss.str();
        MailMessage m;
        m.file = f;
        // The header ends at the first blank line; without one, the whole text is read as headers
        // and the body stays empty.
        const auto split = text.find("\n\n");
        std::istringstream head(text.substr(0, split));
        std::string line;
        while (std::getline(head, line)) {
            if (line.rfind("To: ", 0) == 0)
                m.to = line.substr(4);
            else if (line.rfind("Subject: ", 0) == 0)
                m.subject = line.substr(9);
        }
        if (split != std::string::npos) {
            m.body = text.substr(split + 2);
            // Drops the one newline that sendMail appends after the body.
            if (!m.body.empty() && m.body.back() == '\n')
                m.body.pop_back();
        }
        out.push_back(std::move(m));
    }
    return out;
}

} // namespace velmora::server
