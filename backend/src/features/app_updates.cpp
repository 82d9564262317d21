// Program updates: the public bucket `LinuxUpdates` and the publisher's
// command behind `velmora-backend publish-update`.

#include "features/app_updates.h"

#include "storage/storage_service.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string_view>

namespace velmora::server {

namespace {

std::string toBase64(const unsigned char *data, std::size_t size)
{
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string fromBase64(const std::string &text)
{
    std::string out(text.size(), '\0');
    std::size_t size = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(out.data()), out.size(), text.data(), text.size(), " \t\r\n", &size,
                          nullptr, sodium_base64_VARIANT_ORIGINAL)
        != 0)
        throw std::invalid_argument("the key is not valid base64");
    out.resize(size);
    return out;
}

// What the client's update check reads as a version (UpdateService::isNewer):
// one to four dot-separated decimal parts, each a number of 64 bits, then
// perhaps a suffix after "-" (a pre-release: "1.3.0-beta") or "+" ("1.3.0+5").
// A fifth part the client would not compare, so it is refused. The suffix is
// kept to letters, digits, ".", "-" and "+": it becomes part of the package's
// storage key and address, which carry those as they are.
bool validVersion(const std::string &version)
{
    static const std::regex pattern(R"(^([0-9]+(\.[0-9]+){0,3})([-+][A-Za-z0-9.+-]+)?$)");
    std::smatch m;
    if (version.size() > 128 || !std::regex_match(version, m, pattern))
        return false;
    const std::string numbers = m[1].str();
    std::size_t start = 0;
    while (start <= numbers.size()) {
        const auto end = std::min(numbers.find('.', start), numbers.size());
        auto part = std::string_view(numbers).substr(start, end - start);
        while (part.size() > 1 && part.front() == '0')
            part.remove_prefix(1);
        // The client reads each part as a signed 64-bit number.
        if (part.size() > 19 || (part.size() == 19 && part > "9223372036854775807"))
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace

std::string signFileEd25519ph(const std::filesystem::path &file, const std::string &secretKey)
{
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not be initialised");
    if (secretKey.size() != crypto_sign_SECRETKEYBYTES)
        throw std::invalid_argument("the secret key must be 64 bytes");
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::invalid_argument("cannot read " + file.string());
    crypto_sign_state state;
    crypto_sign_init(&state);
    std::array<char, 1 << 16> buffer;
    while (in) {
        in.read(buffer.data(), buffer.size());
        if (const auto n = in.gcount(); n > 0)
            crypto_sign_update(&state, reinterpret_cast<const unsigned char *>(buffer.data()), static_cast<unsigned long long>(n));
    }
    if (in.bad())
        throw std::invalid_argument("cannot read " + file.string());
    std::array<unsigned char, crypto_sign_BYTES> signature;
    crypto_sign_final_create(&state, signature.data(), nullptr, reinterpret_cast<const unsigned char *>(secretKey.data()));
    return toBase64(signature.data(), signature.size());
}

UpdateKeyPair makeUpdateKeyPair()
{
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not be initialised");
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk;
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk;
    crypto_sign_keypair(pk.data(), sk.data());
    UpdateKeyPair pair{toBase64(pk.data(), pk.size()), toBase64(sk.data(), sk.size())};
    sodium_memzero(sk.data(), sk.size());
    return pair;
}

nlohmann::json publishUpdate(Server &server, const UpdatePublication &p)
{
    if (!validVersion(p.version))
        throw std::invalid_argument("the version must be one to four dot-separated numbers, perhaps with a suffix of letters, digits, "
                                    "dots, - and +: 1.4.0, 1.4.0.2, 1.4.0-beta");
    std::error_code ec;
    const auto size = std::filesystem::file_size(p.package, ec);
    if (ec || !std::filesystem::is_regular_file(p.package))
        throw std::invalid_argument("the package " + p.package.string() + " is not a readable file");
    if (size == 0)
        throw std::invalid_argument("the package " + p.package.string() + " is empty");
    std::string secret = fromBase64(p.secretKeyBase64);
    const auto signature = signFileEd25519ph(p.package, secret);
    sodium_memzero(secret.data(), secret.size());

    auto &storage = server.storage();
    const std::string key = "velmora-" + p.version + ".tar";
    // The store takes the file it is given: hand it a copy.
    const auto copy = storage.newTempFile();
    std::filesystem::copy_file(p.package, copy, std::filesystem::copy_options::overwrite_existing);
    if (!storage.storeFile(kLinuxUpdatesBucket, key, copy, "application/x-tar", std::nullopt, true))
        throw std::runtime_error("the package could not be stored");

    std::string base = p.publicUrl;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    nlohmann::json manifest = {
        {"version", p.version},
        {"package_url", base + "/storage/v1/object/public/" + kLinuxUpdatesBucket + "/" + key},
        {"size", size},
        {"signature", signature},
    };
    if (p.changelog)
        manifest["changelog"] = *p.changelog;
    const auto manifestFile = storage.newTempFile();
    {
        std::ofstream out(manifestFile, std::ios::binary);
        out << manifest.dump(2) << '\n';
        if (!out.flush())
            throw std::runtime_error("the manifest could not be written");
    }
    if (!storage.storeFile(kLinuxUpdatesBucket, "latest.json", manifestFile, "application/json", std::nullopt, true))
        throw std::runtime_error("the manifest could not be stored");
    return manifest;
}

void install_app_updates(Server &server)
{
    server.storage().createBucket(kLinuxUpdatesBucket, true);
    // Reads are public (the bucket is); writes only for service_role, which
    // passes every rule before this one is asked.
    server.storage().setPolicy(kLinuxUpdatesBucket,
                               [](const Caller &, StorageOp op, const std::string &, const std::optional<std::string> &) {
                                   return op == StorageOp::Read;
                               },
                               ListScope::None);
}

} // namespace velmora::server
