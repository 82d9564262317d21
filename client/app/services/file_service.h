#pragma once

#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace velmora::app {

// Where received files go: the save folder, the save panel, and revealing
// a saved file in the file manager. Holds no state.
class FileService {
public:
    static FileService &instance();

    // The "velmora" folder in the downloads folder (not created); none when
    // `ask_where_to_save_files` is true or no folder can be found.
    std::optional<QString> getSaveDirectory() const;

    // The save panel with one "All Files" group; the chosen path, or none
    // when cancelled. Never fails.
    QCoro::Task<std::optional<QString>> showSaveFileDialog(QString suggestedName, std::optional<QString> initialDirectory = std::nullopt);

    // Shows the file selected in the file manager (freedesktop FileManager1
    // over D-Bus, else the folder opened with xdg-open). Answers whether one
    // of the two did it; never throws.
    QCoro::Task<bool> revealInFileManager(QString path);

    // ---- received files

    // A received file's name as it may be written into a folder: its last
    // path component ("/" and "\\" both separate), control characters and
    // bidirectional controls removed. Empty when nothing usable is left
    // ("", "." and "..").
    static QString safeFileName(const QString &name);

    // The first free path for name in folder: the name itself, then
    // "base (1).ext", "base (2).ext", ... ("archive.tar (1).gz", ".env (1)").
    static QString freeTarget(const QString &folder, const QString &name);

    // Where a download lands: a folder (the file takes a free form of the
    // name there and never replaces a file) or a path chosen in the save
    // panel (the user agreed to replace what is there).
    struct SaveTarget {
        QString folder;
        QString name;
        std::optional<QString> chosenPath;
    };

    // Streams one GET of url into a temporary file beside the target and
    // moves it into place once complete and of the announced length; on any
    // failure the temporary file is removed and nothing is left. A status
    // other than 200 fails with statusPrefix followed by the status. Answers
    // the written path. onProgress hears the bytes received and the bytes
    // announced (-1 when unknown) while the body arrives.
    using DownloadProgress = std::function<void(qint64 received, qint64 total)>;
    QCoro::Task<QString> download(QUrl url, SaveTarget target, QString statusPrefix, DownloadProgress onProgress = {});

    // ---- the files of one transfer

    // A short-lived address of one file of a stored transfer: the transfer's
    // row, the storage key of the file (by name and position, see
    // TransferService::storageKeyFor) and its download address. Throws
    // "Transaction ID not found", "Transfer not found", missingKeys when the
    // transfer stores no key, or "Could not find matching download key for
    // <name>".
    QCoro::Task<QString> transferFileAddress(QString transferId, QString name, int position, QString missingKeys);

    // Where one received file goes: the save folder (made when missing),
    // else the save panel; the panel again, opened on the save folder, when
    // that folder cannot take files (cancelling it there throws "User
    // cancelled save dialog"). `cancelled` when the panel was cancelled
    // without a save folder.
    struct Placement {
        std::optional<SaveTarget> target;
        bool cancelled = false;
    };
    QCoro::Task<Placement> placeReceivedFile(QString saveName);

    // One file of a transfer by its name and its position among the stored
    // names.
    struct TransferFile {
        QString name;
        int position = -1;
    };
    // How far one run of downloadAll has come: the files done (saved or
    // failed) of all, and the bytes received of all announced (-1 while a
    // file's length is not known).
    struct DownloadAllProgress {
        int done = 0;
        int count = 0;
        qint64 received = 0;
        qint64 total = -1;
    };
    struct DownloadAllResult {
        int saved = 0;
        int failed = 0;
        QString lastPath;            // the last file saved
        bool toSaveFolder = false;   // saved into the save folder, not through the panel
    };
    using DownloadAllReport = std::function<void(const DownloadAllProgress &)>;
    // Downloads files of one transfer: reads the transfer once, then at most
    // kParallelDownloads downloads at once into the save folder (made when
    // missing), each streamed to disk under a free name; without a save
    // folder, one at a time, each through the save panel. A file that fails
    // (no key, no address, cancelled, broken download) counts as failed and
    // the others go on. onProgress hears the start (nothing done) and every
    // change after. Throws before any download with "Transaction ID not
    // found", "Transfer not found", "Files not available for download" or
    // "Cannot create folder <folder>".
    QCoro::Task<DownloadAllResult> downloadAll(QString transferId, QList<TransferFile> files, DownloadAllReport onProgress = {});
    static constexpr int kParallelDownloads = 4;

    // Creates a unique, empty temporary file in folder and removes it: the
    // folder exists (made with its parents when missing) and takes files.
    // Throws with the file system's error text.
    static void probeFolder(const QString &folder);

    // A download ends with an error when no byte arrives for this long.
    void setDownloadInactivityTimeout(int ms) { m_inactivityMs = ms; }

    // Tests: the save panel's answer in place of the dialog.
    using SavePanel = std::function<std::optional<QString>(const QString &suggestedName, const std::optional<QString> &initialDirectory)>;
    void setSavePanel(SavePanel panel) { m_savePanel = std::move(panel); }

    // How long a file manager on the session bus is waited for before the
    // folder opener is tried.
    static constexpr int kFileManagerWaitMs = 5000;
    // Tests: where a reveal goes instead of the desktop.
    using RevealHook = std::function<bool(const QString &path)>;
    void setRevealHook(RevealHook hook) { m_reveal = std::move(hook); }
    // Tests: the program that opens a folder when no file manager answers
    // on the bus (xdg-open).
    void setFolderOpener(QString program) { m_opener = std::move(program); }

    // The platform's downloads folder: empty text when the platform names
    // none, nullopt when asking failed. Tests replace it.
    using DownloadsLookup = std::function<std::optional<QString>()>;
    void setDownloadsLookup(DownloadsLookup lookup) { m_downloads = std::move(lookup); }

private:
    DownloadsLookup m_downloads;
    SavePanel m_savePanel;
    RevealHook m_reveal;
    QString m_opener = QStringLiteral("xdg-open");
    int m_inactivityMs = 60000;
};

} // namespace velmora::app
