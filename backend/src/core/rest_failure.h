#pragma once

// An error answered in the REST error shape: its status, its code ("22P02",
// "PGRST116", ...) and message, optionally details and a hint. Thrown by the
// REST engine, by RPCs and by the value conversions below it (db/sql_values).

#include <exception>
#include <string>
#include <utility>

namespace velmora::server {

struct RestFailure : std::exception {
    RestFailure(int status, std::string code, std::string message, std::string details = {}, std::string hint = {})
        : status(status), code(std::move(code)), message(std::move(message)), details(std::move(details)), hint(std::move(hint)) {}
    const char *what() const noexcept override { return message.c_str(); }
    int status;
    std::string code;
    std::string message;
    std::string details;
    std::string hint;
};

} // namespace velmora::server
