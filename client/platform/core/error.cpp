/*
 * Builds the client's error with its message and a UTF-8 copy that what() points into.
 */
#include "platform/core/error.h"

namespace velmora {

Error::Error(QString message)
    : m_message(std::move(message))
    , m_utf8(m_message.toStdString())
{
}

Error::~Error() = default;

} // namespace velmora
