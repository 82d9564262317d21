#pragma once

// Where the backend client keeps its session and its pending PKCE verifier.
//
// SecretStore::open() picks the desktop keychain (QtKeychain over the
// freedesktop secret service / KWallet) when one answers, else an INI file
// readable and writable by its owner only (mode 0600, checked and restored
// on every write; its folder is created 0700). Values are never logged.
//
// A keychain that answers reads may still refuse a write (a fresh account
// whose keyring asks to create a collection and the request is cancelled,
// a locked wallet): the keychain store then writes that value to the file
// store instead, logs the switch (never the value, never shown to the
// user) and keeps using the file for the rest of the process. Reads look in
// the keychain first and then in the file, so a session that landed in the
// file on an earlier run is found again.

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

    // Probes the keychain once and answers the store to use. Without a
    // session bus (no DBUS_SESSION_BUS_ADDRESS, no $XDG_RUNTIME_DIR/bus) the
    // file is used at once: nothing is started to ask.
    static QCoro::Task<std::shared_ptr<SecretStore>> open(Options options);

    static bool sessionBusKnown();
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

// The desktop keychain through QtKeychain, with the owner-only file as the
// place of every value the keychain refuses.
class KeychainSecretStore final : public SecretStore {
public:
    KeychainSecretStore(QString service, QString fallbackFile);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    // "keychain", or "file" once a refused write moved the store to the file.
    QString kind() const override;

private:
    QCoro::Task<std::optional<QString>> readKeychain(QString key);
    QCoro::Task<void> removeKeychain(QString key);

    QString m_service;
    FileSecretStore m_file;
    bool m_useFile = false;
};

} // namespace velmora::backend
