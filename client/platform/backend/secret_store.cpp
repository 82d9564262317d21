/*
 * Stores string secrets by key in one of three stores, chosen once by SecretStore::open: an
 * owner-only INI file written through QSettings, the system keychain through QtKeychain jobs
 * awaited as QCoro tasks, or the keychain with the file taking over for values it refuses. open
 * checks for a D-Bus session bus, then probes the keychain with a time-limited read of a fixed
 * key, and returns the file store when either is missing. Failures surface as SecretStoreError,
 * and a missing key reads as nullopt.
 */
#include "platform/backend/secret_store.h"

#include "platform/backend/keychain_fallback.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <qt6keychain/keychain.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace velmora::backend {

Q_LOGGING_CATEGORY(lcSecrets, "velmora.backend.secrets")

SecretStore::~SecretStore() = default;

// ---------------------------------------------------------------- file

namespace {
// Every key lives in this one INI group.
const QString kGroup = QStringLiteral("secrets");
constexpr QFile::Permissions kOwnerOnly = QFile::ReadOwner | QFile::WriteOwner;
} // namespace

// Made absolute once, so later QSettings and open calls do not depend on the working directory.
FileSecretStore::FileSecretStore(QString filePath)
    : m_filePath(QFileInfo(filePath).absoluteFilePath())
{
}

void FileSecretStore::ensurePrivate() const
{
    const QFileInfo info(m_filePath);
    QDir dir = info.absoluteDir();
    if (!dir.exists()) {
        // mkpath creates every missing parent, but only the final folder is narrowed.
        if (!QDir().mkpath(dir.absolutePath()))
            throw SecretStoreError(QStringLiteral("Could not create the folder of the secret store"));
        // Only a folder we created is narrowed; an existing one is the user's.
        QFile::setPermissions(dir.absolutePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Create the file owner-only before QSettings writes it: QSettings
    // replaces it through a temporary file that takes over its permissions.
    const QByteArray native = QFile::encodeName(m_filePath);
    // O_CREAT with mode 0600 creates the file owner-only. An existing file keeps its mode and its
    // contents (no O_TRUNC), so its mode is checked below.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        throw SecretStoreError(QStringLiteral("Could not open the secret store file"));
    struct stat st{};
    // Permission bits of exactly 0600 are accepted as they are; any other mode is changed with
    // fchmod, and if either fstat or fchmod fails an error is thrown.
    const bool ok = ::fstat(fd, &st) == 0 && (((st.st_mode & 0777) == 0600) || ::fchmod(fd, 0600) == 0);
    ::close(fd);
    if (!ok)
        throw SecretStoreError(QStringLiteral("Could not restrict the secret store file to its owner"));
}

QCoro::Task<std::optional<QString>> FileSecretStore::read(QString key)
{
    // With no file there is no value, and reading creates nothing.
    if (!QFileInfo::exists(m_filePath))
        co_return std::nullopt;
    QSettings settings(m_filePath, QSettings::IniFormat);
    settings.beginGroup(kGroup);
    const QVariant value = settings.value(key);
    // An absent key gives an invalid QVariant and reads as nullopt; a present value is returned as
    // text.
    if (!value.isValid())
        co_return std::nullopt;
    co_return value.toString();
}

QCoro::Task<void> FileSecretStore::write(QString key, QString value)
{
    // Throws before anything is written if the file cannot be made owner-only.
    ensurePrivate();
    {
        QSettings settings(m_filePath, QSettings::IniFormat);
        settings.beginGroup(kGroup);
        settings.setValue(key, value);
        settings.endGroup();
        // sync writes now, so a failed write shows in status() here rather than when the QSettings
        // is destroyed.
        settings.sync();
        if (settings.status() != QSettings::NoError)
            throw SecretStoreError(QStringLiteral("Could not write the secret store file"));
    }
    // Check again after the replace.
    if (QFile::permissions(m_filePath) != kOwnerOnly && !QFile::setPermissions(m_filePath, kOwnerOnly))
        throw SecretStoreError(QStringLiteral("Could not restrict the secret store file to its owner"));
    co_return;
}

QCoro::Task<void> FileSecretStore::remove(QString key)
{
    // Removing from a missing file does nothing and creates no file.
    if (!QFileInfo::exists(m_filePath))
        co_return;
    ensurePrivate();
    QSettings settings(m_filePath, QSettings::IniFormat);
    settings.beginGroup(kGroup);
    settings.remove(key);
    settings.endGroup();
    settings.sync();
    if (settings.status() != QSettings::NoError)
        throw SecretStoreError(QStringLiteral("Could not write the secret store file"));
    co_return;
}

// ---------------------------------------------------------------- keychain

KeychainSecretStore::KeychainSecretStore(QString service)
    : m_service(std::move(service))
{
}

template <typename JobT>
static QCoro::Task<QKeychain::Error> runJob(JobT *job)
{
    // The guard tells whether the job was destroyed while waiting, which yields OtherError.
    QPointer<JobT> guard(job);
    job->start();
    // Awaits finished on the base Job type, where the signal is declared.
    co_await qCoro(static_cast<QKeychain::Job *>(job), &QKeychain::Job::finished);
    co_return guard ? guard->error() : QKeychain::OtherError;
}

QCoro::Task<std::optional<QString>> KeychainSecretStore::read(QString key)
{
    auto *job = new QKeychain::ReadPasswordJob(m_service);
    // Auto-delete is off so the job's data and error string can still be read after finished;
    // deleteLater frees it.
    job->setAutoDelete(false);
    job->setKey(key);
    const QKeychain::Error error = co_await runJob(job);
    const QString value = job->textData();
    const QString message = job->errorString();
    job->deleteLater();
    // A missing entry is not an error.
    if (error == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (error != QKeychain::NoError)
        throw SecretStoreError(QStringLiteral("Keychain read failed: ") + message);
    co_return value;
}

QCoro::Task<void> KeychainSecretStore::write(QString key, QString value)
{
    auto *job = new QKeychain::WritePasswordJob(m_service);
    job->setAutoDelete(false);
    job->setKey(key);
    job->setTextData(value);
    const QKeychain::Error error = co_await runJob(job);
    const QString message = job->errorString();
    job->deleteLater();
    if (error != QKeychain::NoError)
        throw SecretStoreError(QStringLiteral("Keychain write failed: ") + message);
}

QCoro::Task<void> KeychainSecretStore::remove(QString key)
{
    auto *job = new QKeychain::DeletePasswordJob(m_service);
    job->setAutoDelete(false);
    job->setKey(key);
    const QKeychain::Error error = co_await runJob(job);
    const QString message = job->errorString();
    job->deleteLater();
    // Deleting a missing entry counts as done.
    if (error != QKeychain::NoError && error != QKeychain::EntryNotFound)
        throw SecretStoreError(QStringLiteral("Keychain delete failed: ") + message);
}

// ---------------------------------------------------------------- fallback

namespace {

// The keychain, with the owner-only file for every value it refuses (see
// keychain_fallback.h).
class KeychainWithFileFallback final : public SecretStore {
public:
    KeychainWithFileFallback(QString service, QString fallbackFile)
        : m_keychain(std::move(service)), m_file(std::move(fallbackFile))
    {
    }

    // Reports the file store's kind once a keychain write was refused.
    QString kind() const override { return m_useFile ? m_file.kind() : m_keychain.kind(); }

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        bool keychainFailed = false;
        if (!m_useFile) {
            try {
                QCoro::Task<std::optional<QString>> reading = m_keychain.read(key);
                std::optional<QString> value = co_await reading;
                // A keychain hit wins; a miss or a failed read falls through to the file.
                if (value)
                    co_return value;
            } catch (const SecretStoreError &error) {
                qCWarning(lcSecrets) << "keychain read failed:" << error.message();
                keychainFailed = true;
            }
        }
        // A value the keychain refused (on this run or an earlier one).
        QCoro::Task<std::optional<QString>> fromFile = m_file.read(key);
        std::optional<QString> fileValue = co_await fromFile;
        // A failed keychain read with nothing in the file throws, so a caller can tell an
        // unreadable session from none; a value in the file still answers.
        if (!fileValue && keychainFailed)
            throw SecretStoreError(QStringLiteral("The stored session could not be read"));
        co_return fileValue;
    }

    QCoro::Task<void> write(QString key, QString value) override
    {
        if (!m_useFile) {
            bool refused = false;
            try {
                QCoro::Task<void> writing = m_keychain.write(key, value);
                co_await writing;
            } catch (const SecretStoreError &error) {
                qCWarning(lcSecrets) << "keychain write refused; using the owner-only file store from now on:"
                                     << error.message();
                refused = true;
            }
            if (!refused) {
                // An older value of this key in the file must not come back.
                try {
                    QCoro::Task<void> dropping = m_file.remove(key);
                    co_await dropping;
                } catch (const SecretStoreError &) {
                    qCWarning(lcSecrets) << "an older value in the file store could not be removed";
                }
                co_return;
            }
            // After one refused write, every later read, write and remove uses only the file for
            // the life of this object.
            m_useFile = true;
        }
        QCoro::Task<void> writing = m_file.write(key, value);
        co_await writing;
    }

    QCoro::Task<void> remove(QString key) override
    {
        // Both places: a value may have landed in either.
        QCoro::Task<void> fromFile = m_file.remove(key);
        // A failing file removal throws before the keychain is touched.
        co_await fromFile;
        if (m_useFile)
            co_return;
        bool failed = false;
        try {
            QCoro::Task<void> fromKeychain = m_keychain.remove(key);
            co_await fromKeychain;
        } catch (const SecretStoreError &error) {
            qCWarning(lcSecrets) << "keychain delete failed:" << error.message();
            failed = true;
        }
        if (failed)
            throw SecretStoreError(QStringLiteral("The stored session could not be removed"));
    }

private:
    KeychainSecretStore m_keychain;
    FileSecretStore m_file;
    bool m_useFile = false;
};

} // namespace

namespace {
// Process-wide and one-way: once set, sessionBusKnown answers false for the rest of the run.
std::atomic<bool> g_sessionBusUnusable{false};
} // namespace

void markSessionBusUnusable()
{
    g_sessionBusUnusable = true;
}

bool sessionBusKnown()
{
    if (g_sessionBusUnusable)
        return false;
    // A set DBUS_SESSION_BUS_ADDRESS counts as a bus without being tried.
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    // The per-user bus of the session manager, where both D-Bus libraries
    // look when the variable is unset.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return false;
    struct stat st{};
    // The bus counts only if the path exists and is a socket.
    return ::stat(QFile::encodeName(runtime + QStringLiteral("/bus")).constData(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// ---------------------------------------------------------------- choice

QCoro::Task<std::shared_ptr<SecretStore>> SecretStore::open(Options options)
{
    QString fallback = options.fallbackFile;
    // An empty fallbackFile defaults to secrets.ini in the application's writable data folder.
    if (fallback.isEmpty())
        fallback = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/secrets.ini");

    if (options.useKeychain && !sessionBusKnown()) {
        // No session bus: nothing is started to ask (keychain_fallback.h).
        qCInfo(lcSecrets) << "no usable session bus; using the owner-only file store";
        options.useKeychain = false;
    }
    if (options.useKeychain) {
        // A read of an entry that need not exist tells whether a secret
        // service answers at all.
        auto *job = new QKeychain::ReadPasswordJob(options.keychainService);
        job->setAutoDelete(false);
        // Whether this key exists does not matter: NoError and EntryNotFound both mean a service
        // answered.
        job->setKey(QStringLiteral("velmora-keychain-probe"));
        QPointer<QKeychain::ReadPasswordJob> guard(job);
        job->start();
        // Waits at most keychainProbeTimeoutMs; on timeout finished is empty and the keychain
        // counts as absent.
        const auto finished = co_await qCoro(static_cast<QKeychain::Job *>(job), &QKeychain::Job::finished,
                                             std::chrono::milliseconds(options.keychainProbeTimeoutMs));
        const bool answered = finished.has_value() && guard
            && (guard->error() == QKeychain::NoError || guard->error() == QKeychain::EntryNotFound);
        // The probe job is freed whether or not it finished in time.
        if (guard)
            guard->deleteLater();
        if (answered)
            co_return std::make_shared<KeychainWithFileFallback>(options.keychainService, fallback);
        qCInfo(lcSecrets) << "no keychain answered; using the owner-only file store";
    }
    // Reached when the keychain was turned off, had no session bus or did not answer.
    co_return std::make_shared<FileSecretStore>(fallback);
}

} // namespace velmora::backend
