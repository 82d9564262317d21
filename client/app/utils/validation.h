#pragma once

// The form rules of the screens before sign-in.

#include <QString>
#include <optional>

namespace velmora::app {

// The e-mail field rule: nothing when the text is a valid address, else the
// message shown under the field ("auth.login.enterEmail" for absent or empty
// text, "auth.login.validEmail" otherwise). The text is tested exactly as
// typed: blanks around it make it invalid.
std::optional<QString> validateEmail(const std::optional<QString> &text);

// Whether the whole text is an address the backend accepts for an account:
// a local part without blanks, "@", quotes, brackets, "\\", ",", ";" or ":";
// a domain of two or more labels of letters, digits and inner hyphens whose
// last label has two characters or more and is not only digits; no control,
// format, invisible or blank character anywhere (a no-break space or a
// zero-width space as little as a line break); at most 255 characters.
// Plus-addressing and long top-level domains pass.
bool isValidEmailAddress(const QString &text);

// Exactly six ASCII digits, with nothing before or after them (no trailing
// line break either).
bool isSixDigitCode(const QString &text);

} // namespace velmora::app
