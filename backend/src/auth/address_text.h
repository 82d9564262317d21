#pragma once

// Text of an e-mail address as a person reads it: two addresses that print
// alike must be the same address. Control characters, invisible (default
// ignorable) characters, bidirectional controls and blanks other than the
// ASCII space would let one address pass for another (or, a line break or
// NUL, reach a mail header), so an address holding one is refused.

#include <string_view>

namespace velmora::server {

// True when `text` is well-formed UTF-8 without such characters (the ASCII
// space included: an address has none).
bool isPlainAddressText(std::string_view text);

} // namespace velmora::server
