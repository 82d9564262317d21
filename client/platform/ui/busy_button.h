#pragma once

#include <QPushButton>
#include <QString>

namespace velmora::ui {

class ProgressIndicator;

// A push button that swaps its text for a small progress ring while busy
// (and is disabled meanwhile).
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

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeRing();
    QString m_idleText;
    QString m_busyText;
    bool m_busy = false;
    ProgressIndicator *m_ring = nullptr;
};

} // namespace velmora::ui
