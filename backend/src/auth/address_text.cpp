#include "auth/address_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace velmora::server {

bool isPlainAddressText(std::string_view text)
{
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    if (static_cast<std::size_t>(length) != text.size())
        return false;
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            return false;   // ill-formed UTF-8
        switch (u_charType(c)) {
        case U_CONTROL_CHAR:          // C0, DEL, C1
        case U_FORMAT_CHAR:           // zero-width characters, marks and overrides of direction, BOM
        case U_SPACE_SEPARATOR:       // every blank, the ASCII space and no-break spaces among them
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SURROGATE:
            return false;
        default:
            break;
        }
        if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL))
            return false;   // fillers and variation selectors that show nothing
    }
    return true;
}

} // namespace velmora::server
