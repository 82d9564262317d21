#pragma once

#include <QString>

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
    // over D-Bus, else the folder opened with xdg-open). Failures are ignored.
    QCoro::Task<void> revealInFileManager(QString path);

    // The platform's downloads folder: empty text when the platform names
    // none, nullopt when asking failed. Tests replace it.
    using DownloadsLookup = std::function<std::optional<QString>()>;
    void setDownloadsLookup(DownloadsLookup lookup) { m_downloads = std::move(lookup); }

private:
    DownloadsLookup m_downloads;
};

} // namespace velmora::app
