#pragma once

#include <QWidget>

class QPushButton;

namespace velmora::app {

// A developer's page for trying the quick-share screen without another
// application: each of its three buttons pushes a quick-share screen with
// fixed sample content on top of this page (a plain push, so the route
// arguments and the shared-content service play no part). Reached only by
// the route "/test-share".
class TestShareScreen : public QWidget {
    Q_OBJECT
public:
    explicit TestShareScreen(QWidget *parent = nullptr);

    QPushButton *textButton() const { return m_text; }
    QPushButton *fileButton() const { return m_file; }
    QPushButton *mixedButton() const { return m_mixed; }

private:
    QPushButton *m_text = nullptr;
    QPushButton *m_file = nullptr;
    QPushButton *m_mixed = nullptr;
};

} // namespace velmora::app
