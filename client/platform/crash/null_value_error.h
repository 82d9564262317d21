#pragma once

#include "platform/core/error.h"

namespace velmora::crash {

// Thrown where code reads a value that must be present and finds none (the
// checked unwrap of an optional or a pointer). Crash reporting recognises it
// as a null-value failure.
class NullValueError : public velmora::Error {
public:
    NullValueError()
        : velmora::Error(QStringLiteral("Null check operator used on a null value"))
    {
    }
    using velmora::Error::Error;
};

// Unwraps `value` (an optional or a pointer), throwing NullValueError when it
// holds nothing.
template<typename T>
decltype(auto) checkNotNull(T &&value)
{
    if (!value)
        throw NullValueError();
    return *std::forward<T>(value);
}

} // namespace velmora::crash
