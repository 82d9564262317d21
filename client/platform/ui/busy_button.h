#pragma once

#include <QPushButton>
#include <QString>

namespace velmora::ui {

class ProgressIndicator;

// A push button that swaps its text for a small progress ring while busy
// (and is disabled meanwhile). The idle and busy texts it keeps follow a
// change of language as the text shown does: the look's relabelling pass
// puts them in the new language (Localization::relabel) before the views'
// own functions run, so a view that sets them there has the last word.
class BusyButton : public QPushButton {
    Q_OBJECT
public:
    explicit BusyButton(const QString &text, QWidget *parent = nullptr);
    void setBusy(bool busy);
    bool isBusy() const { return m_busy; }
    // The text shown next to the ring while busy (none by default).
    void setBusyText(const QString &text) { m_busyText = text; }
    void setIdleText(const QString &text);
    ProgressIndicator *ring() const { return m_ring; }
    QSize sizeHint() const override;

    // The kept idle and busy texts, and the text shown, relabelled into the
    // language now in force (the look's relabelling pass calls it).
    void relabelKeptTexts();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeRing();
    // The text for the state: the idle text, or the busy text after room for the ring.
    QString shownText() const;
    QString m_idleText;
    QString m_busyText;
    bool m_busy = false;
    ProgressIndicator *m_ring = nullptr;
};

} // namespace velmora::ui
