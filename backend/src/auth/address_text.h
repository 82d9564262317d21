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
// Addresses are stored and compared in NFKC with letters in lower case, and
// an address taken on by an account (a new account, a change of address)
// must not mislead by itself (mix scripts within its local part or one
// domain label, hide a mark in the letter before it, or hold letters of
// another script that each print as ASCII ones) nor share
// its confusable skeleton (Unicode TS #39) with another account's where
// one of the two has a character beyond ASCII. Two ASCII addresses are two
// mailboxes that different people own, however alike they print ("rn" and
// "m", a digit zero and an o): the look-alikes refused are those of other
// scripts and marks.

#include <optional>
#include <string>
#include <string_view>

namespace SQLite {
class Database;
}

namespace velmora::server {

// True when `text` is well-formed UTF-8 without such characters (the ASCII
// space included: an address has none).
bool isPlainAddressText(std::string_view text);

// The stored form of an address: NFKC, letters in lower case (every
// script's, as the hosted platform lowers an address). Text that is not
// well-formed UTF-8 comes back unchanged (and is refused by the address
// checks).
std::string normalizedAddress(std::string_view text);

// The confusable skeleton of a normalized address: two addresses that print
// alike (in any letter case) have the same one. The skeleton is taken of
// the case-folded text and folded once more: folding first makes letter
// case no difference, folding after makes a digit zero, which the skeleton
// maps to a capital O, the same as an o. Empty for text that is not
// well-formed UTF-8.
std::string addressSkeleton(std::string_view address);

// True when every character of the address is ASCII.
bool asciiAddress(std::string_view address);

// True when two addresses (as typed) name the same account: they are the
// same once normalized, or print alike (one skeleton) and one of them has a
// character beyond ASCII.
bool sameAddress(std::string_view a, std::string_view b);

// True when the address misleads by itself, whoever else has an address:
// its local part or one label of the domain mixes scripts beyond what one
// writing system uses (Latin with Cyrillic, say; Japanese kanji with kana
// is one writing system; digits and punctuation belong to every script),
// hides a combining mark in the letter before it (an i or j with a dot
// above), or holds letters outside Latin that each print as ASCII ones
// (UTS #39's whole-script confusables: a Cyrillic "cop"; also a Han number
// zero for an o beside Latin letters).
bool misleadingAddress(std::string_view address);

// The account whose address a (normalized) address names: the one with
// that very address, else the only one whose address prints alike (as
// sameAddress compares: an ASCII address only like one beyond ASCII). Every
// look-up of an account by a typed address goes through it, so an address
// that sign-up calls taken signs in.
std::optional<std::string> accountWithAddress(SQLite::Database &db, const std::string &address);

// Whether a (normalized, well-formed) address may become the address of the
// account `userId` (empty: a new account).
enum class NewAddress {
    Free,
    Refused,   // misleads by itself
    Taken,     // another account has it, or one that prints alike (as sameAddress compares)
};
NewAddress checkNewAddress(SQLite::Database &db, const std::string &address, const std::string &userId);

// Registers the SQL function email_skeleton(text) (addressSkeleton) on a
// connection: the schema keeps auth_users.email_skeleton with it.
void addAddressSqlFunctions(SQLite::Database &db);

} // namespace velmora::server
