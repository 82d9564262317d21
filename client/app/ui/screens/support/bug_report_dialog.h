#pragma once

// The bug report dialog: a title, a description and up to seven
// screenshots, filed through the session service (screenshots to the public
// bucket "bug-reports", one row in `bug_reports`). On success it closes and
// says so, also how many screenshots could not be attached; on failure it
// stays open with everything entered.

#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <qcoro/qcorotask.h>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace velmora::app {

class BugReportDialog : public QWidget {
    Q_OBJECT

public:
    static constexpr int kMaxImages = 7;

    explicit BugReportDialog(QWidget *parent = nullptr);

    // Opens the dialog over the window of `anchor` (a press outside closes it).
    static BugReportDialog *show(QWidget *anchor);

    const QStringList &selectedImages() const { return m_images; }
    bool isSubmitting() const { return m_isSubmitting; }

    QCoro::Task<void> pickImages();
    void removeImage(int index);
    QCoro::Task<void> submitReport();

private:
    void rebuildImages();
    void setSubmitting(bool submitting);

    QPointer<QWidget> m_anchor;   // where the success message shows
    QStringList m_images;
    bool m_isSubmitting = false;
    QLineEdit *m_title = nullptr;
    QLabel *m_titleError = nullptr;
    QPlainTextEdit *m_description = nullptr;
    QLabel *m_descriptionError = nullptr;
    QLabel *m_counter = nullptr;
    QHBoxLayout *m_thumbs = nullptr;
    QToolButton *m_close = nullptr;
    QPushButton *m_submit = nullptr;
};

} // namespace velmora::app
