#pragma once

#include <QString>
#include <exception>
#include <string>

namespace velmora {

// The one failure type of the client. Service operations throw it (or a type
// derived from it) with the documented English message; screens catch it and
// show message().
class Error : public std::exception {
public:
    explicit Error(QString message);
    ~Error() override;

    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_message;
    std::string m_utf8;
};

} // namespace velmora
