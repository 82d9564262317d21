#pragma once

// Text of an e-mail address as a person reads it: two addresses that print
// alike must be the same address. Control characters, invisible (default
// ignorable) characters, bidirectional controls and blanks other than the
// ASCII space would let one address pass for another (or, a line break or
// NUL, reach a mail header), so an address holding one is refused.
//
// Beyond those, Unicode offers several spellings of one printed address (a
// full-width "ａ", "e" with a combining accent beside the precomposed "é")
// and letters of other scripts that look like Latin ones (Cyrillic "а").
// Addresses are stored and compared in NFKC, and an address taken on by an
// account (a new account, a change of address) must neither mix scripts
// within its local part or one domain label nor share its confusable
// skeleton (Unicode TS #39, after case folding) with another account's.

#include <string>
#include <string_view>

namespace SQLite {
class Database;
}

namespace velmora::server {

// True when `text` is well-formed UTF-8 without such characters (the ASCII
// space included: an address has none).
bool isPlainAddressText(std::string_view text);

// The stored form of an address: NFKC, ASCII letters in lower case. Text
// that is not well-formed UTF-8 comes back unchanged (and is refused by the
// address checks).
std::string normalizedAddress(std::string_view text);

// The confusable skeleton of a normalized address, case folded: two
// addresses that print alike have the same one. Empty for text that is not
// well-formed UTF-8.
std::string addressSkeleton(std::string_view address);

// True when the local part or one label of the domain mixes scripts beyond
// what one writing system uses (Latin with Cyrillic, say; Japanese kanji
// with kana is one writing system). Digits and punctuation belong to every
// script.
bool mixesScripts(std::string_view address);

// Whether a (normalized, well-formed) address may become the address of the
// account `userId` (empty: a new account).
enum class NewAddress {
    Free,
    Refused,   // mixes scripts
    Taken,     // another account has it, or one that prints alike
};
NewAddress checkNewAddress(SQLite::Database &db, const std::string &address, const std::string &userId);

// Registers the SQL function email_skeleton(text) (addressSkeleton) on a
// connection: the schema keeps auth_users.email_skeleton with it.
void addAddressSqlFunctions(SQLite::Database &db);

} // namespace velmora::server
