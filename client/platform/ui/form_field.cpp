/*
 * Builds a labelled line edit with an error line under it. Free helpers put icons inside a line
 * edit's ends and validate several fields. A message only appears through validate() or
 * setError(). Each text change runs recheck(), which can only clear a shown message. When
 * reserveRoomFor has messages, keepReservedRoom fixes the error line's height on that call and on
 * every resize. Icons are painted in functions given to followLook, so they are painted again
 * whenever the look is applied.
 */
#include "platform/ui/form_field.h"

#include "platform/ui/form_icons.h"
#include "platform/ui/look.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/style.h"

#include <QAction>
#include <QFontMetrics>
#include <QLineEdit>
#include <QStyle>
#include <QVBoxLayout>

namespace velmora::ui {

FormField::FormField(const QString &label, const QString &hint, QWidget *parent) : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    m_label = new PlainLabel(label, TextRole::BodyMedium, this);
    m_label->setObjectName(QStringLiteral("fieldLabel"));
    column->addWidget(m_label);
    m_edit = new QLineEdit(this);
    m_edit->setPlaceholderText(hint);
    // kFieldHeight is shared so every form's fields line up at one height.
    m_edit->setMinimumHeight(kFieldHeight);
    column->addWidget(m_edit);
    m_error = new PlainLabel(QString(), TextRole::BodySmall, this);
    m_error->setObjectName(QStringLiteral("fieldError"));
    Style::setColorRole(m_error, ColorRole::Error);
    m_error->setWordWrap(true);
    m_error->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    // The line keeps its room while hidden.
    QSizePolicy errorPolicy = m_error->sizePolicy();
    errorPolicy.setRetainSizeWhenHidden(true);
    m_error->setSizePolicy(errorPolicy);
    m_error->hide();
    column->addWidget(m_error);
    // Focus given to the field goes to the line edit.
    setFocusProxy(m_edit);
    // A shown message goes as soon as the text is put right (it is never
    // raised while typing, only by validate()).
    connect(m_edit, &QLineEdit::textChanged, this, [this] { recheck(); });
}

QString FormField::text() const
{
    return m_edit->text();
}

void FormField::setText(const QString &text)
{
    m_edit->setText(text);
}

bool FormField::validate()
{
    // A field with no rule is always valid.
    const std::optional<QString> message = m_rule ? m_rule(m_edit->text()) : std::nullopt;
    setError(message);
    return !message.has_value();
}

void FormField::setError(const std::optional<QString> &message)
{
    // Any message shows the line, even an empty one; only an absent message hides it.
    m_error->setText(message.value_or(QString()));
    m_error->setVisible(message.has_value());
}

void FormField::recheck()
{
    // The rule only runs while a message is shown. A still-failing rule keeps the old message text
    // rather than putting in its new one.
    if (!m_error->isHidden() && !(m_rule ? m_rule(m_edit->text()) : std::nullopt))
        setError(std::nullopt);
}

QString FormField::errorText() const
{
    return m_error->isHidden() ? QString() : m_error->text();
}

void FormField::rewordError()
{
    // A field with no shown message gets no message from this.
    if (!m_error->isHidden())
        validate();
}

void FormField::setLabelText(const QString &text)
{
    m_label->setText(text);
}

void FormField::setCompact(bool compact)
{
    Style::setTextRole(m_label, compact ? TextRole::BodySmall : TextRole::BodyMedium);
}

void FormField::reserveRoomFor(const QStringList &messages)
{
    m_reserved = messages;
    keepReservedRoom();
}

void FormField::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    keepReservedRoom();
}

void FormField::keepReservedRoom()
{
    // With no reserved messages the error line keeps whatever height it already has.
    if (m_reserved.isEmpty())
        return;
    // Measured as the label lays out its plain text, wrapped at the field's
    // width (the line spans it).
    m_error->ensurePolished();
    const QFontMetrics metrics(m_error->font());
    const QMargins margins = m_error->contentsMargins();
    // The floor of 1 keeps the wrap width positive when the field has no width yet, as before its
    // first layout.
    const int width = qMax(1, this->width() - margins.left() - margins.right());
    int room = 0;
    for (const QString &message : std::as_const(m_reserved))
        room = qMax(room, metrics.boundingRect(QRect(0, 0, width, QWIDGETSIZE_MAX), Qt::TextWordWrap, message).height());
    // Fixed: shown or hidden, with any of the messages, the line is as tall.
    m_error->setFixedHeight(room + margins.top() + margins.bottom());
}

void FormField::setLeadingIcon(const QIcon &icon)
{
    addFieldIcon(m_edit, icon, QLineEdit::LeadingPosition);
}

void FormField::setLeadingIcon(FormIcon icon)
{
    // The action starts with no icon. The look function fills it with formIcon's default colour,
    // which is the theme's muted role.
    QAction *action = addFieldIcon(m_edit, QIcon(), QLineEdit::LeadingPosition);
    followLook(action, [action, icon] { action->setIcon(formIcon(icon)); });
}

void FormField::makePasswordField()
{
    m_edit->setEchoMode(QLineEdit::Password);
    m_eye = addFieldIcon(m_edit, QIcon(), QLineEdit::TrailingPosition);
    m_eye->setObjectName(QStringLiteral("eyeButton"));
    // Reads the echo mode when it runs, so the same function serves both the look and the toggle.
    const auto drawEye = [this] { m_eye->setIcon(formIcon(isObscured() ? FormIcon::EyeOff : FormIcon::Eye)); };
    followLook(m_eye, drawEye);
    connect(m_eye, &QAction::triggered, this, [this, drawEye] {
        const bool obscured = !isObscured();
        // The new echo mode is set before drawEye, so the eye shown matches the state just
        // entered.
        m_edit->setEchoMode(obscured ? QLineEdit::Password : QLineEdit::Normal);
        drawEye();
        emit obscureChanged(obscured);
    });
}

bool FormField::isObscured() const
{
    return m_edit->echoMode() == QLineEdit::Password;
}

namespace {

// Marks the icons a line edit carries inside its ends for the style: beside
// one the text needs no padding of its own.
void markFieldIcons(QLineEdit *edit, bool leading, bool trailing)
{
    edit->setProperty("leadingIcon", leading);
    edit->setProperty("trailingIcon", trailing);
    // A property read by the style sheet takes effect on a new polish.
    edit->style()->unpolish(edit);
    edit->style()->polish(edit);
}

} // namespace

QAction *addFieldIcon(QLineEdit *edit, QAction *action, QLineEdit::ActionPosition position)
{
    edit->addAction(action, position);
    const bool leading = position == QLineEdit::LeadingPosition;
    // The other end's mark is kept. Example: a trailing eye added after a leading icon sets
    // trailingIcon and leaves leadingIcon true.
    markFieldIcons(edit, leading || edit->property("leadingIcon").toBool(),
                   !leading || edit->property("trailingIcon").toBool());
    return action;
}

QAction *addFieldIcon(QLineEdit *edit, const QIcon &icon, QLineEdit::ActionPosition position)
{
    return addFieldIcon(edit, new QAction(icon, QString(), edit), position);
}

bool validateFields(std::initializer_list<FormField *> fields)
{
    bool valid = true;
    for (FormField *field : fields)
        valid = field->validate() && valid;
    return valid;
}

} // namespace velmora::ui
