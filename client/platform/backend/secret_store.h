#pragma once

// Screens never reach this layer: App's own sources compile with
// VELMORA_SCREENS_WITHOUT_CLIENT_LIBRARY (client/app/CMakeLists.txt), so a screen that includes the
// client library (platform/backend), also through a service header, does not build.
#ifdef VELMORA_SCREENS_WITHOUT_CLIENT_LIBRARY
#error "A screen includes the client library (platform/backend): go through a service of app/services"
#endif

// Where the backend client keeps its session and its pending PKCE verifier.
//
// SecretStore::open() picks the desktop keychain (QtKeychain over the
// freedesktop secret service / KWallet) when one answers, else an INI file
// readable and writable by its owner only (mode 0600, checked and restored
// on every write; its folder is created 0700). Values are never logged.

#include "platform/core/error.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace velmora::backend {

class SecretStoreError : public velmora::Error {
public:
    using velmora::Error::Error;
};

class SecretStore {
public:
    virtual ~SecretStore();

    // The stored value, or nullopt when the key holds none.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Throws SecretStoreError when the value could not be stored.
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    // Removing a missing key is not an error.
    virtual QCoro::Task<void> remove(QString key) = 0;

    // "keychain" or "file" (for diagnostics; never the values).
    virtual QString kind() const = 0;

    struct Options {
        // Service name under which keychain entries are filed.
        QString keychainService = QStringLiteral("Velmora");
        // The fallback INI file; empty means "secrets.ini" in the
        // application's data folder (QStandardPaths::AppDataLocation).
        QString fallbackFile;
        // Skip the keychain probe (tests, or a platform without one).
        bool useKeychain = true;
        // How long the keychain probe may take before the file is used.
        int keychainProbeTimeoutMs = 5000;
    };

    // Probes the keychain once and answers the store to use.
    static QCoro::Task<std::shared_ptr<SecretStore>> open(Options options);
};

// The owner-only INI file (QSettings). Every value sits under its key in
// the [secrets] group.
class FileSecretStore final : public SecretStore {
public:
    explicit FileSecretStore(QString filePath);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    QString kind() const override { return QStringLiteral("file"); }

    const QString &filePath() const { return m_filePath; }

private:
    void ensurePrivate() const;
    QString m_filePath;
};

// The desktop keychain through QtKeychain.
class KeychainSecretStore final : public SecretStore {
public:
    explicit KeychainSecretStore(QString service);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    QString kind() const override { return QStringLiteral("keychain"); }

private:
    QString m_service;
};

} // namespace velmora::backend
