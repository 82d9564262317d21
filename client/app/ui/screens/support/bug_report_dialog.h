#pragma once

// The bug report dialog: a title, a description and up to seven
// screenshots, filed through the session service (screenshots to the public
// bucket "bug-reports", one row in `bug_reports`). The screenshots are
// pictures only: each chosen picture is re-encoded into a copy of the
// dialog's own (screenshot_images) and the copies are what is sent. While it
// submits, neither a press outside nor Escape closes it. On success it closes
// and says so, also how many screenshots could not be attached; on failure it
// stays open with everything entered.

#include "platform/dialogs/dialog_frame.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <memory>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTemporaryDir;
class QToolButton;

namespace velmora::ui {
class BusyButton;
}

namespace velmora::app {

class BugReportDialog : public dialogs::DialogFrame {
    Q_OBJECT

public:
    static constexpr int kMaxImages = 7;
    // Its width on wide windows; on a narrow one (the mobile breakpoint) it
    // takes the whole width the dialog's card offers.
    static constexpr int kWideWidth = 440;

    explicit BugReportDialog(QWidget *parent = nullptr);
    ~BugReportDialog() override;

    // Opens the dialog over the window of `anchor` (a press outside closes it
    // unless a report is being sent).
    static BugReportDialog *show(QWidget *anchor);

    // The re-encoded copies, in the order chosen.
    const QStringList &selectedImages() const { return m_images; }
    bool isSubmitting() const { return m_isSubmitting; }

    QCoro::Task<void> pickImages();
    void removeImage(int index);
    QCoro::Task<void> submitReport();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fitWidth();
    void rebuildImages();
    void setSubmitting(bool submitting);

    QPointer<QWidget> m_anchor;   // where the success message shows
    QPointer<QWidget> m_window;   // the window whose width it follows
    QStringList m_images;
    std::unique_ptr<QTemporaryDir> m_copies;   // the re-encoded screenshots
    bool m_isSubmitting = false;
    QLineEdit *m_title = nullptr;
    QLabel *m_titleError = nullptr;
    QPlainTextEdit *m_description = nullptr;
    QLabel *m_descriptionError = nullptr;
    QLabel *m_counter = nullptr;
    QHBoxLayout *m_thumbs = nullptr;
    QToolButton *m_close = nullptr;
    ui::BusyButton *m_submit = nullptr;
};

} // namespace velmora::app
