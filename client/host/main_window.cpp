#include "main_window.h"

#include "platform/engine/engine.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QIcon>
#include <QIconEngine>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QTimer>

#include <utility>

namespace velmora::host {

namespace {

const QString kSeparator = QString(59, QChar(0x2550));
const QString kHeading = QStringLiteral("🔍 [ICON DEBUG] ");

// The source-tree paths of the icon set and icon file on the build machine.
// They are settings of the build that this program leaves empty: the report
// says so instead of inspecting a folder that does not exist here.
const QString kIconSetSourcePath;
const QString kIconFileSourcePath;

QString sizeText(const QString &path)
{
    const QFileInfo info(path);
    return (info.exists() ? QString::number(info.size()) : QStringLiteral("unknown")) + QStringLiteral(" bytes");
}

QString sizeText(const QSize &size)
{
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

// The window icon, read from its file whenever it is asked for. A QIcon made
// from a pixmap keeps that pixmap for as long as the window lives, and the
// 512 px image is a mebibyte of memory that only the window system's copy
// needs; it is asked for when the window takes the icon, and when the icon is
// set again.
class FileIconEngine final : public QIconEngine {
public:
    FileIconEngine(QString path, QSize size)
        : m_path(std::move(path))
        , m_size(size)
    {
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        const QSize wanted = actualSize(size, mode, state);
        if (wanted.isEmpty())
            return {};
        QImageReader reader(m_path);
        if (wanted != m_size)
            reader.setScaledSize(wanted);
        return QPixmap::fromImage(reader.read());
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        painter->drawPixmap(rect, pixmap(rect.size() * painter->device()->devicePixelRatio(), mode, state));
    }

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        return m_size.scaled(size.boundedTo(m_size), Qt::KeepAspectRatio);
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {m_size}; }
    bool isNull() override { return m_size.isEmpty(); }
    QString key() const override { return QStringLiteral("velmora-file-icon"); }
    QIconEngine *clone() const override { return new FileIconEngine(*this); }

private:
    QString m_path;
    QSize m_size;
};

} // namespace

MainWindow::MainWindow(QStringList arguments, LinePrinter print, QWidget *parent)
    : QMainWindow(parent)
    , m_arguments(std::move(arguments))
    , m_print(print ? std::move(print) : stdoutPrinter())
    , m_shouldSuppressShow(hasMinimizedSwitch(m_arguments))
{
    setMinimumSize(kMinimumSize);
}

bool MainWindow::hasMinimizedSwitch(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("--minimized"), Qt::CaseSensitive);
}

QString MainWindow::iconResourceFolder()
{
    return QStringLiteral(":/assets/all-icons");
}

QString MainWindow::iconResourcePath()
{
    return QStringLiteral(":/assets/all-icons/Android/Icon-512.png");
}

void MainWindow::awakeFromNib()
{
    // The engine gets the window and the arguments exactly as the process
    // received them, "--minimized" included.
    auto &engine = engine::Engine::instance();
    engine.setArguments(m_arguments);
    engine.setMainWindow(this);

    printIconReport();

    // Scheduled on the event loop; the guard stands in for the strong
    // reference the task holds on the window.
    QPointer<MainWindow> self(this);
    QTimer::singleShot(100, this, [self] {
        if (self)
            self->forceShowIcon();
    });
}

void MainWindow::makeKeyAndOrderFront()
{
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

bool MainWindow::applyIcon(const QString &indent)
{
    const QString path = iconResourcePath();
    if (!QFileInfo::exists(path)) {
        line(indent + QStringLiteral("⚠️ ") + path + QStringLiteral(" not found, window will use the default icon"));
        return false;
    }
    line(indent + QStringLiteral("✅ Found ") + path + QStringLiteral(", attempting to set..."));
    // The image is read as far as its header: its pixels are decoded when the
    // window system asks for them, after the first frame (see setIcon).
    QImageReader reader(path);
    const QSize size = reader.size();
    if (!reader.canRead() || size.isEmpty()) {
        line(indent + QStringLiteral("❌ Failed to load icon image from: ") + path);
        return false;
    }
    line(indent + QStringLiteral("✅ Loaded icon image, size: ") + sizeText(size));
    setIcon(QIcon(new FileIconEngine(path, size)));
    line(indent + QStringLiteral("✅ Set window icon"));
    return true;
}

void MainWindow::setIcon(QIcon icon)
{
    // A window that is not on screen yet would convert the icon and send the
    // window system its megabyte before its own map request, and the first
    // frame would wait for it. Such a window takes its icon right after it is
    // first shown instead, which no one can tell apart on screen.
    if (!isVisible()) {
        m_iconOnShow = icon;
        return;
    }
    m_iconOnShow = QIcon();   // `icon` may have been this very icon: it is a copy
    setWindowIcon(icon);
    if (QApplication::windowIcon().isNull())
        QApplication::setWindowIcon(icon);
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (m_iconOnShow.isNull())
        return;
    // The show event comes before the window's map request: the icon follows
    // it from the event loop.
    QTimer::singleShot(0, this, [this] {
        if (!m_iconOnShow.isNull() && isVisible())
            setIcon(m_iconOnShow);
    });
}

void MainWindow::printIconReport()
{
    line(kSeparator);
    line(kHeading + QStringLiteral("STARTING COMPREHENSIVE ICON DEBUG"));
    line(kSeparator);

    line({});
    line(kHeading + QStringLiteral("Application icon (QApplication::windowIcon):"));
    const QIcon appIcon = QApplication::windowIcon();
    line(QStringLiteral("   - Has icon: ") + (appIcon.isNull() ? QStringLiteral("false") : QStringLiteral("true")));
    const QList<QSize> sizes = appIcon.availableSizes();
    line(QStringLiteral("   - Representations: ") + QString::number(sizes.size()));
    for (const QSize &size : sizes)
        line(QStringLiteral("   - Representation: ") + sizeText(size));

    line({});
    line(kHeading + QStringLiteral("Bundle information:"));
    line(QStringLiteral("   - Executable path: ") + QCoreApplication::applicationFilePath());
    line(QStringLiteral("   - Resources path: ") + iconResourceFolder());
    QStringList iconFiles;
    QDirIterator it(iconResourceFolder(), {QStringLiteral("*.png"), QStringLiteral("*.svg")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        iconFiles << QDir(iconResourceFolder()).relativeFilePath(it.next());
    iconFiles.sort();
    line(QStringLiteral("   - Icon files in resources: ") + iconFiles.join(QStringLiteral(", ")));
    const QString iconPath = iconResourcePath();
    if (QFileInfo::exists(iconPath))
        line(QStringLiteral("   - ✅ ") + QFileInfo(iconPath).fileName() + QStringLiteral(" exists, size: ") + sizeText(iconPath));
    else
        line(QStringLiteral("   - ❌ ") + QFileInfo(iconPath).fileName() + QStringLiteral(" does not exist"));

    line({});
    line(kHeading + QStringLiteral("App icon lookup:"));
    if (QFileInfo::exists(iconPath)) {
        line(QStringLiteral("   - Found at: ") + iconPath);
        QImageReader reader(iconPath);
        const QSize size = reader.size();
        if (reader.canRead())
            line(QStringLiteral("   - ✅ Loads as an image, size: ") + sizeText(size));
        else
            line(QStringLiteral("   - ❌ Does not load as an image"));
    } else {
        line(QStringLiteral("   - ⚠️ Not found by resource lookup"));
    }

    line({});
    line(kHeading + QStringLiteral("AppIcon.appiconset source files:"));
    line(QStringLiteral("   - Path: ") + (kIconSetSourcePath.isEmpty() ? QStringLiteral("(not set)") : kIconSetSourcePath));
    line({});
    line(kHeading + QStringLiteral("AppIcon.icns source file:"));
    line(QStringLiteral("   - Path: ") + (kIconFileSourcePath.isEmpty() ? QStringLiteral("(not set)") : kIconFileSourcePath));

    line({});
    line(kHeading + QStringLiteral("Window icon setup:"));
    applyIcon(QStringLiteral("   - "));

    line({});
    line(kSeparator);
    line(kHeading + QStringLiteral("END OF INITIAL DEBUG"));
    line(kSeparator);
    line({});
}

void MainWindow::forceShowIcon()
{
    line({});
    line(kSeparator);
    line(kHeading + QStringLiteral("_forceShowIcon() called"));
    line(kSeparator);
    line(kHeading + QStringLiteral("Window icon state:"));
    const QIcon current = currentIcon();
    if (current.isNull())
        line(QStringLiteral("   - ⚠️ No image currently set"));
    else
        line(QStringLiteral("   - Current icon sizes: ") + QString::number(current.availableSizes().size()));
    line(kHeading + QStringLiteral("Attempting to load ") + iconResourcePath() + QStringLiteral("..."));
    if (applyIcon(QStringLiteral("   - "))) {
        const QIcon set = currentIcon();
        if (set.isNull())
            line(QStringLiteral("   - ❌ Verification failed: the window has no icon"));
        else
            line(QStringLiteral("   - ✅ Verified window icon, sizes: ") + QString::number(set.availableSizes().size()));
    }
    line(kHeading + QStringLiteral("Final app icon check:"));
    const bool appHasIcon = !QApplication::windowIcon().isNull() || !m_iconOnShow.isNull();
    line(QStringLiteral("   - Has icon: ") + (appHasIcon ? QStringLiteral("true") : QStringLiteral("false")));
    line(kSeparator);
}

} // namespace velmora::host
