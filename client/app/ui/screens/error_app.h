#pragma once

#include <QString>
#include <QWidget>

class QLabel;

namespace velmora::app {

// The three texts of the error application.
struct ErrorTexts {
    QString title;
    QString heading;
    QString message;
};

// The texts for a start-up failure: English defaults ("Velmora - Error",
// "Velmora Initialization Error", "Error: " + failure), replaced in this order
// by their translations; when one lookup fails, it and the ones after it keep
// their defaults.
ErrorTexts errorTextsFor(const QString &failure);

// The one-page application mounted in place of the normal UI when start-up
// fails: a red top bar with the title, and centred below it an error icon,
// the heading and the message. No routes, no controls. All texts plain.
class ErrorApp : public QWidget {
    Q_OBJECT

public:
    static QString appTitle() { return QStringLiteral("Velmora Desktop"); }

    explicit ErrorApp(const ErrorTexts &texts, QWidget *parent = nullptr);

    const ErrorTexts &texts() const { return m_texts; }
    QLabel *titleLabel() const { return m_title; }
    QLabel *headingLabel() const { return m_heading; }
    QLabel *messageLabel() const { return m_message; }
    QLabel *iconLabel() const { return m_icon; }

    static constexpr int kIconSize = 64;

private:
    ErrorTexts m_texts;
    QLabel *m_title = nullptr;
    QLabel *m_heading = nullptr;
    QLabel *m_message = nullptr;
    QLabel *m_icon = nullptr;
};

} // namespace velmora::app
