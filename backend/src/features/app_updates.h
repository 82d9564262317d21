#pragma once

// Program updates: the public bucket `LinuxUpdates` that the desktop client
// reads its update manifest `latest.json` and the packages from. Only the
// publisher writes there (the backend executable's `publish-update` command,
// or service_role); everyone reads.

#include "server/server.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::server {

inline constexpr const char *kLinuxUpdatesBucket = "LinuxUpdates";

struct UpdatePublication {
    std::filesystem::path package;     // the tar archive of the installed program tree
    std::string version;               // e.g. "1.4.0", "1.4.0.2" or "1.4.0-beta"
    std::string secretKeyBase64;       // the publisher's Ed25519 secret key (64 bytes, base64)
    std::string publicUrl;             // the backend's address as clients reach it
    std::optional<std::string> changelog;
};

// Signs the package (Ed25519ph over the whole file, read in chunks), stores
// it as "velmora-<version>.tar" and replaces `latest.json` with
// {version, package_url, size, signature, changelog}. Answers the manifest.
// Throws std::invalid_argument for a bad version, key or package.
nlohmann::json publishUpdate(Server &server, const UpdatePublication &publication);

// The base64 (standard, padded) Ed25519ph signature of a file made with a
// 64-byte secret key.
std::string signFileEd25519ph(const std::filesystem::path &file, const std::string &secretKey);

// A fresh key pair, both halves base64 (standard, padded).
struct UpdateKeyPair {
    std::string publicKey;
    std::string secretKey;
};
UpdateKeyPair makeUpdateKeyPair();

} // namespace velmora::server
