#pragma once

// Mail is never sent: every message is written as one file into the outbox
// folder (and to the log) where a person or a test reads it.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::server {

struct MailMessage {
    std::string to;
    std::string subject;
    std::string body;
    std::filesystem::path file;
};

class Outbox {
public:
    // `log`: also write each message to the log (stderr).
    Outbox(std::filesystem::path folder, bool log);

    void sendMail(const std::string &to, const std::string &subject, const std::string &body);

    // Every message written so far, oldest first.
    std::vector<MailMessage> messages() const;
    const std::filesystem::path &folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    mutable std::mutex mutex_;
    unsigned long sequence_ = 0;
    bool log_ = true;
};

} // namespace velmora::server
