/*
 * Shows a modal calendar and completes with the chosen date, or with nullopt when none is chosen.
 * When a process-wide override is set, it answers at once and no widgets are made. Otherwise the
 * calendar is limited to first through last. OK, or activating a day by Enter or double-click,
 * closes the dialog with a date, and Cancel closes it with an empty QVariant.
 */
#include "platform/dialogs/date_picker.h"

#include "platform/dialogs/modal_dialog.h"

#include <QCalendarWidget>
#include <QDialogButtonBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora::dialogs {

namespace {

DatePickerOverride &override_()
{
    // Function-local static, created on first use. An empty function means no override.
    static DatePickerOverride answer;
    return answer;
}

} // namespace

void setDatePickerOverride(DatePickerOverride answer)
{
    override_() = std::move(answer);
}

QCoro::Task<std::optional<QDate>> pickDate(QWidget *anchor, QDate initial, QDate first, QDate last)
{
    if (override_())
        co_return override_()(initial, first, last);

    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("datePicker"));
    auto *column = new QVBoxLayout(content);
    auto *calendar = new QCalendarWidget(content);
    calendar->setObjectName(QStringLiteral("datePickerCalendar"));
    calendar->setDateRange(first, last);
    // Keeps the preselected day in range: an initial day before first selects first. std::clamp
    // requires first not to be after last.
    calendar->setSelectedDate(std::clamp(initial, first, last));
    calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    column->addWidget(calendar);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, content);
    column->addWidget(buttons);

    ModalDialog *dialog = ModalDialog::open(anchor, content);
    QPointer<QCalendarWidget> pick = calendar;
    // If the calendar is already destroyed when OK fires, the dialog closes with an empty value,
    // which is read below as no date.
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, [dialog, pick] { dialog->close(pick ? QVariant(pick->selectedDate()) : QVariant()); });
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, [dialog] { dialog->close(); });
    QObject::connect(calendar, &QCalendarWidget::activated, dialog, [dialog](QDate day) { dialog->close(day); });
    auto waiting = dialog->result();
    const QVariant chosen = co_await waiting;
    // An empty QVariant, from Cancel or the guarded OK path, becomes nullopt. Otherwise the
    // variant holds the QDate.
    if (!chosen.isValid())
        co_return std::nullopt;
    co_return chosen.toDate();
}

} // namespace velmora::dialogs
