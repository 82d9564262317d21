/*
 * Builds a developer page whose three coloured buttons each push a quick-share screen loaded with
 * a fixed sample: text only, a file path only, or both, each with a source app name. The title bar
 * and the note are restyled through ui::followLook, so they follow the theme in force, and every
 * fill that carries white text is deepened until that text reads on it. The constructor stores the
 * three buttons in members so that callers can reach them.
 */
#include "app/ui/screens/test_share_screen.h"

#include "app/ui/screens/quick_share_screen.h"
#include "app/ui/widgets/material_icon.h"
#include "platform/ui/look.h"
#include "platform/ui/navigator.h"
#include "platform/ui/style.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <optional>

namespace velmora::app {

namespace {

// Fixed fills for the three sample buttons and the note's accent; each button's fill passes
// through underWhiteText before use.
const QColor kBlue{0x21, 0x96, 0xF3};
const QColor kGreen{0x4C, 0xAF, 0x50};
const QColor kPurple{0x9C, 0x27, 0xB0};
const QColor kOrange{0xFF, 0x98, 0x00};

// One button's caption, icon and fill, plus the content handed to QuickShareScreen; an empty
// optional means that kind of content is absent from the share.
struct Sample {
    QString label;
    QString icon;
    QColor colour;
    std::optional<QString> text;
    std::optional<QStringList> files;
    QString app;
};

// A fill for white text: the colour itself, or its hue deepened until white
// reads on it.
QColor underWhiteText(const QColor &fill)
{
    return ui::readableOn(fill, Qt::white);
}

// Plain-text format, so the strings are never read as rich text, and wrapped to the page width.
QLabel *wrappedLabel(const QString &text)
{
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

} // namespace

TestShareScreen::TestShareScreen(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("testShareScreen"));
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    auto *bar = new QLabel(QStringLiteral("Test Share Functionality"));
    bar->setObjectName(QStringLiteral("testShareTitleBar"));
    // The title bar's fill is the theme's primary colour, deepened for white text and rebuilt each
    // time the look is applied.
    ui::followLook(bar, [bar] {
        bar->setStyleSheet(QStringLiteral("#testShareTitleBar { background: %1; color: white; padding: 16px; font-size: 18px; }")
                               .arg(underWhiteText(ui::Style::instance().color(ui::ColorRole::Primary)).name()));
    });
    page->addWidget(bar);

    auto *body = new QVBoxLayout;
    body->setContentsMargins(16, 16, 16, 16);
    body->setSpacing(12);
    auto *headline = new QLabel(QStringLiteral("Test Quick Share Popup"));
    ui::Style::setTextRole(headline, ui::TextRole::HeadlineSmall, QFont::Bold);
    body->addWidget(headline);
    body->addWidget(wrappedLabel(QStringLiteral(
        "This screen allows you to test the quick share functionality without needing to share from another app.")));

    // The order here must match targets below: text, file, mixed.
    const Sample samples[] = {
        {QStringLiteral("Test Text Sharing"), QStringLiteral("text_fields"), kBlue,
         QString::fromUtf8("This is a test text message from Velmora! \xF0\x9F\x9A\x80"), std::nullopt, QStringLiteral("Test App")},
        {QStringLiteral("Test File Sharing"), QStringLiteral("attach_file"), kGreen, std::nullopt,
         QStringList{QStringLiteral("/path/to/test/file.jpg")}, QStringLiteral("Test App")},
        {QStringLiteral("Test Mixed Content"), QStringLiteral("photo_library"), kPurple, QStringLiteral("Check out this amazing photo!"),
         QStringList{QStringLiteral("/path/to/photo.jpg")}, QStringLiteral("Photo Gallery")},
    };
    // Pointers to the members let the loop store each button where textButton, fileButton and
    // mixedButton find it.
    QPushButton **targets[] = {&m_text, &m_file, &m_mixed};
    for (int i = 0; i < 3; ++i) {
        // The sample is copied so that the click lambda keeps its own content after the samples
        // array goes out of scope at the end of the constructor.
        const Sample sample = samples[i];
        auto *button = new QPushButton(materialIcon(sample.icon, Qt::white), sample.label);
        button->setObjectName(QStringLiteral("testShareButton"));
        button->setMinimumHeight(44);
        button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: 8px; padding: 8px 16px; }")
                                  .arg(underWhiteText(sample.colour).name()));
        // Each click pushes a fresh QuickShareScreen; with no navigator above this page, the click
        // does nothing.
        connect(button, &QPushButton::clicked, this, [this, sample] {
            if (auto *navigator = ui::Navigator::of(this))
                navigator->push(new QuickShareScreen(sample.text, sample.files, sample.app));
        });
        body->addWidget(button);
        *targets[i] = button;
    }

    auto *divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    body->addWidget(divider);
    auto *howTo = new QLabel(QStringLiteral("How to test with real sharing:"));
    ui::Style::setTextWeight(howTo, QFont::Bold);
    body->addWidget(howTo);
    body->addWidget(wrappedLabel(QStringLiteral("1. Open any app (Photos, Files, Browser, etc.)\n"
                                                "2. Select content (text, image, file)\n"
                                                "3. Tap the Share button\n"
                                                "4. Choose Velmora from the share menu\n"
                                                "5. The quick share popup should appear automatically")));
    auto *note = wrappedLabel(QStringLiteral(
        "Note: Make sure Velmora is properly configured in AndroidManifest.xml to receive share intents."));
    note->setObjectName(QStringLiteral("testShareNote"));
    // A faint orange over the page; the text in the same orange, deepened
    // (or lightened) until it reads on it.
    ui::followLook(note, [note] {
        // The tint is kOrange at 10% opacity. Blending it over the page background gives the
        // colour the text actually sits on, so readability is judged against that.
        const QColor noteTint = ui::withAlpha(kOrange, 0.1);
        const QColor noteText = ui::readableOn(kOrange, ui::blend(noteTint, ui::Style::instance().color(ui::ColorRole::PageBackground)));
        note->setStyleSheet(QStringLiteral("#testShareNote { border: 1px solid %1; background: %2; color: %3; "
                                           "padding: 12px; border-radius: 8px; font-size: 12px; }")
                                .arg(kOrange.name(), ui::Style::cssColor(noteTint), noteText.name()));
    });
    body->addWidget(note);
    // The stretch packs the content at the top instead of spreading it over the height.
    body->addStretch(1);
    page->addLayout(body, 1);
}

} // namespace velmora::app
