// The header's usage guide: the dialog that tells how to send and receive.

#include "app/ui/widgets/dashboard_header.h"
#include "app/ui/widgets/dashboard_sidebar.h"

#include "app/services/supabase_service.h"
#include "app/shell/desktop_links.h"
#include "app/ui/widgets/material_icon.h"
#include "app/ui/widgets/rebuild.h"
#include "platform/dialogs/dialog_frame.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/breakpoints.h"
#include "platform/ui/elided_label.h"
#include "platform/ui/look.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <array>

namespace velmora::app {

using l10n::t;
using ui::ColorRole;
using ui::Style;
using ui::themeColor;

// ---------------------------------------------------------------- usage guide

void DashboardHeader::showHowToUseDialog()
{
    // Decided once when the dialog opens: a desktop host offers the mobile download and any other
    // host the desktop one.
    const bool desktop = isDesktopOs(hostOsKind());
    auto *content = new dialogs::DialogFrame;
    content->setObjectName(QStringLiteral("howToUseDialog"));
    content->setFixedWidth(450);
    // closeButton is called here with an empty label only to name the button. The look callback
    // calls it again with the translated label.
    content->closeButton(QString())->setObjectName(QStringLiteral("closeHowToUse"));
    QVBoxLayout *column = content->body();

    // A numbered step: its heading and text, set by the look below.
    struct Step {
        const char *heading;
        const char *text;
        ui::PlainLabel *headingLabel = nullptr;
        ui::PlainLabel *textLabel = nullptr;
    };
    // Builds one step row: a 32-pixel round number badge at the top, then a column with the
    // heading, the text and an optional widget below them.
    auto step = [content](int number, Step &s, const QColor &accent, QWidget *bottom) {
        auto *box = new QWidget(content);
        auto *row = new QHBoxLayout(box);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(14);
        auto *badge = new QLabel(QString::number(number), box);
        badge->setFixedSize(32, 32);
        badge->setAlignment(Qt::AlignCenter);
        // The accent, deepened where white numbers would not read on it.
        const QColor fill = ui::readableOn(accent, Qt::white);
        badge->setStyleSheet(QStringLiteral("QLabel { background: %1; color: white; border-radius: 16px; font-weight: 700; }").arg(fill.name()));
        row->addWidget(badge, 0, Qt::AlignTop);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(4);
        s.headingLabel = new ui::PlainLabel(QString(), ui::TextRole::TitleSmall, box);
        s.headingLabel->setWordWrap(true);
        texts->addWidget(s.headingLabel);
        s.textLabel = new ui::PlainLabel(QString(), ui::TextRole::BodySmall, box);
        s.textLabel->setWordWrap(true);
        Style::setColorRole(s.textLabel, ColorRole::OnSurfaceVariant);
        texts->addWidget(s.textLabel);
        if (bottom) {
            // The download button is created without a parent and gets one only here, inside step
            // 1's row.
            bottom->setParent(box);
            texts->addSpacing(6);
            texts->addWidget(bottom, 0, Qt::AlignLeft);
        }
        row->addLayout(texts, 1);
        return box;
    };
    auto *download = new QPushButton;
    download->setObjectName(QStringLiteral("howToUseDownload"));
    Style::setButtonVariant(download, ui::ButtonVariant::Outlined);
    connect(download, &QPushButton::clicked, download, [download] {
        // The launch task is dropped; the click only starts it.
        auto opening = DashboardSidebar::launchURL(download);
        Q_UNUSED(opening);
    });
    // The array order sets the numbering: index 0 is step 1, which carries the download button.
    std::array<Step, 3> steps{{{"how_to_use.step1_title", "how_to_use.step1_desc"},
                               {"how_to_use.step2_title", "how_to_use.step2_desc"},
                               {"how_to_use.step3_title", "how_to_use.step3_desc"}}};
    column->addWidget(step(1, steps[0], QColor(0x21, 0x96, 0xF3), download));
    column->addWidget(step(2, steps[1], QColor(0x9C, 0x27, 0xB0), nullptr));
    column->addWidget(step(3, steps[2], QColor(0x4C, 0xAF, 0x50), nullptr));
    // steps is copied into the callback after the step calls have filled in its label pointers, so
    // the copy holds them. Capturing it before those calls would leave the callback with null
    // labels.
    ui::followLook(content, [content, download, desktop, steps] {
        content->setTitle(t("how_to_use.title"));
        content->closeButton(t("settings.close"));
        for (const Step &s : steps) {
            s.headingLabel->setText(t(s.heading));
            s.textLabel->setText(t(s.text));
        }
        // The icon colour is read from the theme on each look change, so it follows light and
        // dark.
        download->setIcon(materialIcon(desktop ? QStringLiteral("phone_iphone") : QStringLiteral("laptop"), themeColor(ColorRole::Primary)));
        download->setText(desktop ? t("how_to_use.download_mobile") : t("how_to_use.download_desktop"));
    });
    dialogs::ModalDialog::open(this, content);
}

} // namespace velmora::app
