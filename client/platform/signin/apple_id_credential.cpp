/*
 * Holds the replaceable Apple ID credential provider: current() answers the installed provider
 * when there is one, else a static unavailable provider whose request always throws.
 */
#include "platform/signin/apple_id_credential.h"

#include "platform/core/error.h"

namespace velmora::signin {

namespace {

std::unique_ptr<AppleIdCredentialProvider> &installed()
{
    // Function-local static that starts empty; install(nullptr) empties it again and current()
    // falls back to the platform provider.
    static std::unique_ptr<AppleIdCredentialProvider> provider;
    return provider;
}

} // namespace

AppleIdCredentialProvider::~AppleIdCredentialProvider() = default;

AppleIdCredentialProvider &AppleIdCredentialProvider::current()
{
    static UnavailableAppleIdCredentialProvider platform;
    if (auto &p = installed())
        return *p;
    return platform;
}

void AppleIdCredentialProvider::install(std::unique_ptr<AppleIdCredentialProvider> provider)
{
    installed() = std::move(provider);
}

QCoro::Task<AppleIdCredential> UnavailableAppleIdCredentialProvider::getAppleIdCredential(QList<AppleIdScope>, QString)
{
    throw velmora::Error(unavailableMessage());
    co_return AppleIdCredential{};
}

} // namespace velmora::signin
