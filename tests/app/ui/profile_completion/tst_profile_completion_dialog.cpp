// The profile completion dialog: the country list and its search, flags,
// the how-heard options and their details, the rules (names checked
// trimmed), the dialog that only a successful save closes, and the save into
// the user metadata and the `users` row of the local backend.

#include "screen_test_support.h"
#include "velmora_test/look_compare.h"

#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/form_field.h"
#include "platform/ui/busy_button.h"
#include "app/ui/widgets/profile_completion_dialog.h"
#include "app/ui/app_theme.h"
#include "platform/ui/style.h"
#include "platform/ui/theme.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>

using namespace velmora;
using namespace velmora::app;
using namespace screen_test;
using l10n::t;

namespace {

using State = ProfileCompletionDialogState;

// Collects the names in list order, so the comparisons below check both which countries there are
// and their order; an empty list gives an empty list.
QStringList names(const QList<Country> &countries)
{
    QStringList out;
    for (const Country &c : countries)
        out << c.name;
    return out;
}

// Searches the full country list by exact, case-sensitive name. An unknown name calls qFatal,
// which ends the whole test run rather than failing one test, so a misspelt name here stops every
// test.
const Country &country(const QString &name)
{
    for (const Country &c : countryList())
        if (c.name == name)
            return c;
    qFatal("no such country");
}

// Fills the form with values that pass every rule. The first name and the details carry
// surrounding blanks so that later checks can see the saved values trimmed ("Ada", "a podcast")
// while the fields keep the raw text. "other" is chosen before the details are typed: the details
// field is shown only for options that ask for details, and choosing a plain option clears it.
void fillValid(State *state)
{
    type(state->firstNameField()->edit(), QStringLiteral("  Ada  "));
    type(state->lastNameField()->edit(), QStringLiteral("Lovelace"));
    state->selectCountry(country(QStringLiteral("United States")));
    state->selectHearAbout(QStringLiteral("other"));
    type(state->detailsField()->edit(), QStringLiteral(" a podcast "));
}

} // namespace

// All tests share one backend, started once. Each test opens its own dialog on a local Host, and
// the Host destroys the dialog at the end of that test.
class TestProfileCompletionDialog : public QObject {
    Q_OBJECT

private:
    // The local backend and its test server. Tests sign in fresh users and set endpoint faults
    // through it.
    Backend m_backend;

private slots:
    void initTestCase() { m_backend.start(); }
    // Signing out and clearing the server's test controls after every test keeps one test's faults
    // from reaching the next. Without it, the 500 on the users row or the 422 on the metadata
    // would carry over.
    void cleanup() { m_backend.signOut(); m_backend.fixture.server().testControl().clearAll(); }

    void countryList()
    {
        const QList<Country> &all = app::countryList();
        // The list has a fixed size, so adding or removing a country changes this count.
        QCOMPARE(all.size(), 194);
        QStringList sorted = names(all);
        std::sort(sorted.begin(), sorted.end());
        // The list must already be sorted by name under QString's default ordering, which compares
        // UTF-16 code units and is case-sensitive.
        QCOMPARE(names(all), sorted);
        QCOMPARE(all.first().name, QStringLiteral("Afghanistan"));
        QCOMPARE(all.last().code, QStringLiteral("zw"));
        // Flags are the two regional indicator symbols of the upper-case code.
        QCOMPARE(flagEmoji(QStringLiteral("us")), QString::fromUtf8("\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8"));
        QCOMPARE(flagEmoji(QStringLiteral("gb")), QString::fromUtf8("\xF0\x9F\x87\xAC\xF0\x9F\x87\xA7"));
        // A code that is not two letters gives an empty string: one letter here, a digit in the
        // next check.
        QCOMPARE(flagEmoji(QStringLiteral("u")), QString());
        QCOMPARE(flagEmoji(QStringLiteral("1a")), QString());
    }

    // Matching is on a substring of the name, ignoring case; country codes are not searched and
    // the text is not trimmed. With "us", "Australia" matches through "Aus", but "United States"
    // does not, because its name never has "u" followed by "s".
    void search_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("united") << "united" << QStringList{"United Arab Emirates", "United Kingdom", "United States"};
        QTest::newRow("codes not searched") << "us" << QStringList{"Australia", "Austria", "Belarus", "Cyprus", "Mauritius", "Russia"};
        QTest::newRow("case-insensitive") << "GUINEA" << QStringList{"Equatorial Guinea", "Guinea", "Guinea-Bissau", "Papua New Guinea"};
        // The leading blank matches only names where a space comes before "Korea".
        QTest::newRow("not trimmed") << " korea" << QStringList{"North Korea", "South Korea"};
        QTest::newRow("nothing") << "xyz" << QStringList{};
    }

    void search()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        Host host;
        // The dialog is parented to the host, and the state pointer lives as long as the dialog.
        State *state = (new ProfileCompletionDialog(&host))->state();
        state->toggleCountryList();
        QVERIFY(state->isCountryListOpen());
        QVERIFY(!state->countryPanel()->isHidden());
        type(state->searchField(), text);
        QCOMPARE(state->searchText(), text);
        QCOMPARE(names(state->filteredCountries()), expected);
        // The list widget shows exactly the filtered entries, no more and no fewer.
        QCOMPARE(state->countryListView()->count(), expected.size());

        // Closing and opening again starts from the whole list.
        state->toggleCountryList();
        // The second toggle reopens the list. The checks below show that closing it reset the
        // search text and restored all 194 rows.
        state->toggleCountryList();
        QCOMPARE(state->searchText(), QString());
        QCOMPARE(state->countryListView()->count(), 194);
    }

    void pickingACountry()
    {
        Host host;
        auto *dialog = new ProfileCompletionDialog(&host);
        dialog->show();
        State *state = dialog->state();
        // Before any choice the flag label holds no text.
        QVERIFY(state->countryFlag()->text().isEmpty());   // the pin icon instead
        click(state->countryField());
        QVERIFY(state->isCountryListOpen());
        type(state->searchField(), QStringLiteral("kingdom"));
        QCOMPARE(state->countryListView()->count(), 1);
        QListWidget *list = state->countryListView();
        // The name alone in the list's text font; the flag is the item's icon.
        QCOMPARE(list->item(0)->text(), QStringLiteral("United Kingdom"));
        QVERIFY(!list->item(0)->icon().isNull());
        QVERIFY(!list->font().families().contains(QStringLiteral("Noto Color Emoji")));
        // The click lands at the centre of the first row in viewport coordinates. The choice
        // therefore goes through the list's own mouse handling, not a direct call to
        // selectCountry.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
        // One click closes the list and fills the code, the field text and the flag label, and it
        // clears the search.
        QVERIFY(!state->isCountryListOpen());
        QCOMPARE(state->selectedCountryName(), QStringLiteral("United Kingdom"));
        QCOMPARE(state->selectedCountryCode(), QStringLiteral("gb"));
        QCOMPARE(state->countryField()->text(), QStringLiteral("United Kingdom"));
        QCOMPARE(state->countryFlag()->text(), flagEmoji(QStringLiteral("gb")));
        QCOMPARE(state->searchText(), QString());
    }

    void detailsFollowTheOption()
    {
        // Fifteen options, of which exactly four ask for details. The others fall back to the
        // generic label and placeholder keys.
        QCOMPARE(State::hearAboutOptions().size(), 15);
        for (const QString &key : State::hearAboutOptions()) {
            const bool asks = State::requiresAdditionalInput(key);
            QCOMPARE(asks, QStringList({"influencerCreator", "communityForum", "blogArticle", "other"}).contains(key));
            if (!asks) {
                // The static getters return translation keys, not translated text. The label
                // widget shows the translated text, as the check on the blog label further down
                // shows.
                QCOMPARE(State::getAdditionalInputLabel(key), QStringLiteral("client_custom.profile_completion.please_provide_details"));
                QCOMPARE(State::getAdditionalInputPlaceholder(key), QStringLiteral("client_custom.profile_completion.placeholder_details"));
            }
        }
        QCOMPARE(State::getAdditionalInputLabel(QStringLiteral("blogArticle")), QStringLiteral("client_custom.profile_completion.label_blog"));
        QCOMPARE(State::getAdditionalInputPlaceholder(QStringLiteral("communityForum")), QStringLiteral("client_custom.profile_completion.placeholder_forum"));

        Host host;
        State *state = (new ProfileCompletionDialog(&host))->state();
        QVERIFY(state->detailsField()->isHidden());
        state->selectHearAbout(QStringLiteral("other"));
        QVERIFY(!state->detailsField()->isHidden());
        type(state->detailsField()->edit(), QStringLiteral("a podcast"));
        // Moving between two options that both ask for details keeps the typed text and changes
        // only the label.
        state->selectHearAbout(QStringLiteral("blogArticle"));
        QCOMPARE(state->detailsField()->text(), QStringLiteral("a podcast"));
        QCOMPARE(state->detailsField()->labelWidget()->text(), t("client_custom.profile_completion.label_blog"));
        // A plain option hides the details field and empties it.
        state->selectHearAbout(QStringLiteral("google"));
        QVERIFY(state->detailsField()->isHidden());
        QCOMPARE(state->detailsField()->text(), QString());
        // The combo box keeps the option key as the item data of its current item.
        QCOMPARE(state->hearAboutBox()->currentData().toString(), QStringLiteral("google"));
    }

    void rules_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("details");
        QTest::addColumn<QString>("firstError");
        QTest::addColumn<QString>("detailsError");
        // An empty string means no error is expected for that field.
        const QString ok;
        const QString fifty(50, QLatin1Char('a'));
        const QString twoHundred(200, QLatin1Char('d'));
        QTest::newRow("empty name") << "" << "x" << t("client_custom.profile_completion.enter_first_name") << ok;
        // A name of blanks is refused like an empty one.
        QTest::newRow("blank name") << "   " << "x" << t("client_custom.profile_completion.enter_first_name") << ok;
        // The name is measured after trimming, so 50 letters with a blank on each side pass, while
        // 51 letters fail. The length messages are plain English, not translated keys.
        QTest::newRow("50 with blanks") << " " + fifty + " " << "x" << ok << ok;
        QTest::newRow("51") << fifty + "b" << "x" << "Max 50 characters" << ok;
        QTest::newRow("details 200") << "Ada" << " " + twoHundred + " " << ok << ok;
        QTest::newRow("details 201") << "Ada" << twoHundred + "e" << ok << "Max 200 characters";
        // Details made only of blanks are refused with the same message as empty details.
        QTest::newRow("details blank") << "Ada" << "  " << ok << t("client_custom.profile_completion.please_provide_details");
    }

    // Nothing is sent while a rule fails (no user is signed in here, so a
    // submission would show the no-user bar).
    void rules()
    {
        QFETCH(QString, first);
        QFETCH(QString, details);
        QFETCH(QString, firstError);
        QFETCH(QString, detailsError);
        Host host;
        auto *dialog = new ProfileCompletionDialog(&host);
        dialog->show();
        State *state = dialog->state();
        // The form starts valid, so the only errors that can appear come from the two fields this
        // row overwrites.
        fillValid(state);
        type(state->firstNameField()->edit(), first);
        type(state->detailsField()->edit(), details);
        click(state->submitButton());
        QCOMPARE(state->firstNameField()->errorText(), firstError);
        QCOMPARE(state->detailsField()->errorText(), detailsError);
        const bool valid = firstError.isEmpty() && detailsError.isEmpty();
        // The test waits for any submission to finish before counting the bars the host has shown.
        QTRY_VERIFY(!state->isSubmitting());
        // A valid form is submitted. With no user signed in it fails and shows exactly one bar; an
        // invalid form is never sent and shows none.
        QCOMPARE(host.shown().size(), valid ? 1 : 0);
        if (valid)
            QCOMPARE(host.shown().first(), t("client_custom.profile_completion.failed_save_profile", {QStringLiteral("Exception: No logged in user found")}));
    }

    // The dialog switched to the other theme and language while open looks
    // as the same dialog opened in it, and keeps what was typed and chosen
    // (its avatar and field icons kept the theme they were drawn in, the
    // how-heard box its hint's language).
    void switchedDialogLooksAsOpenedIn_data()
    {
        QTest::addColumn<QString>("form");   // as opened, refused, filled, list open
        QTest::addColumn<QStringList>("looks");   // "<theme> <language>", the first opened in
        // Four forms times two directions make eight rows. Each row opens the dialog in the first
        // look and then switches to the second.
        for (const QString &form : {QStringLiteral("as opened"), QStringLiteral("refused"), QStringLiteral("filled"), QStringLiteral("list open")}) {
            QTest::newRow(qPrintable(form + QStringLiteral(": light English -> dark German"))) << form << QStringList{"light en", "dark de"};
            QTest::newRow(qPrintable(form + QStringLiteral(": dark German -> light English"))) << form << QStringList{"dark de", "light en"};
        }
    }

    void switchedDialogLooksAsOpenedIn()
    {
        QFETCH(QString, form);
        QFETCH(QStringList, looks);
        using velmora::test_support::applyLook;
        // The scope guard restores light English even when a check fails and returns early, so
        // later tests always start in that look.
        auto restore = qScopeGuard([] { applyLook(false, QStringLiteral("en")); });
        // The form name decides what is done to a newly opened dialog. "as opened" matches no
        // branch and leaves the dialog untouched.
        const auto open = [&form](Host &host) {
            auto *dialog = new ProfileCompletionDialog(&host);
            dialog->show();
            State *state = dialog->state();
            if (form == QLatin1String("refused"))
                click(state->submitButton());
            else if (form == QLatin1String("filled"))
                fillValid(state);
            else if (form == QLatin1String("list open"))
                click(state->countryField());
            return dialog;
        };
        applyLook(looks.first());
        Host switchedHost;
        ProfileCompletionDialog *switched = open(switchedHost);
        // Each later look is applied in turn; with two entries that is a single switch.
        for (const QString &named : looks.mid(1))
            applyLook(named);
        if (form == QLatin1String("filled")) {
            // The typed values survive the switch untrimmed.
            QCOMPARE(switched->state()->firstNameField()->text(), QStringLiteral("  Ada  "));
            QCOMPARE(switched->state()->hearAbout(), QStringLiteral("other"));
            QCOMPARE(switched->state()->detailsField()->text(), QStringLiteral(" a podcast "));
        }
        Host freshHost;
        // The fresh dialog is opened in the final look with the same form. sameLook then compares
        // it with the switched dialog and writes into `why` what differs.
        ProfileCompletionDialog *fresh = open(freshHost);
        QString why;
        QVERIFY2(velmora::test_support::sameLook(switched, fresh, &why), qPrintable(why));
    }

    void missingChoices()
    {
        Host host;
        auto *dialog = new ProfileCompletionDialog(&host);
        dialog->show();
        State *state = dialog->state();
        type(state->firstNameField()->edit(), QStringLiteral("Ada"));
        type(state->lastNameField()->edit(), QStringLiteral("Lovelace"));
        // Text in the read-only field does not count as a choice.
        state->countryField()->setText(QStringLiteral("France"));
        click(state->submitButton());
        QCOMPARE(state->countryError()->text(), t("client_custom.profile_completion.select_country"));
        QVERIFY(!state->countryError()->isHidden());
        QVERIFY(!state->hearAboutError()->isHidden());
        // No option is chosen yet, so the details field stays hidden and has no message.
        QVERIFY(state->detailsField()->isHidden());
        // Nothing was submitted, so the host shows no bar.
        QVERIFY(host.shown().isEmpty());

        // A choice answers its message at once, before the next submit.
        click(state->countryField());
        QListWidget *list = state->countryListView();
        // With the search empty, the first row is the first country of the full list.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
        QVERIFY(state->countryError()->isHidden());
        QVERIFY(!state->hearAboutError()->isHidden());
        QComboBox *box = state->hearAboutBox();
        box->showPopup();
        // Down then Return in the popup picks an item. The error hides at once, with no second
        // submit.
        QTest::keyClick(box->view(), Qt::Key_Down);
        QTest::keyClick(box->view(), Qt::Key_Return);
        QVERIFY(box->currentIndex() >= 0);
        QVERIFY(state->hearAboutError()->isHidden());
    }

    // The whole form fits the window at both sizes, with the details field
    // and every message shown: the submit button is inside the window and
    // not scrolled out of the form's view. The open country list stands over
    // the dialog, inside the window, outside any scrolling area, and shows
    // whole rows only.
    void fitsTheWindow_data()
    {
        QTest::addColumn<QSize>("size");
        // A tall, narrow window and a wide, short one.
        QTest::newRow("700x900") << QSize(700, 900);
        QTest::newRow("1280x800") << QSize(1280, 800);
    }
    void fitsTheWindow()
    {
        QFETCH(QSize, size);
        Host host(size);
        // A QPointer goes null if the modal is deleted, so the checks below can tell whether it is
        // still there. The dialog is the modal's content.
        QPointer<dialogs::ModalDialog> modal = ProfileCompletionDialog::open(&host);
        QVERIFY(modal);
        auto *dialog = qobject_cast<ProfileCompletionDialog *>(modal->content());
        State *state = dialog->state();
        // Choosing "other" shows the details field. Submitting with nothing typed then shows every
        // message, which makes the form as tall as it can get.
        state->selectHearAbout(QStringLiteral("other"));
        click(state->submitButton());   // nothing typed: every message shows
        QVERIFY(!state->countryError()->isHidden());
        // This waits until the card has been laid out at full height, then processes pending
        // events so that later layout passes have settled before positions are measured.
        QTRY_VERIFY(modal->card()->height() > 400);
        QCoreApplication::processEvents();
        QWidget *submit = state->submitButton();
        // The submit button's rectangle is mapped into the host's coordinates, so it can be
        // checked against the window and against the card.
        const QRect inWindow(submit->mapTo(&host, QPoint(0, 0)), submit->size());
        QVERIFY2(host.rect().contains(inWindow), qPrintable(QStringLiteral("submit at %1,%2 %3x%4")
                     .arg(inWindow.x()).arg(inWindow.y()).arg(inWindow.width()).arg(inWindow.height())));
        QVERIFY(modal->card()->geometry().contains(inWindow));
        auto *scroll = state->findChild<QScrollArea *>();
        QVERIFY(scroll);
        // A maximum of 0 means the form's scroll area has nothing to scroll.
        QCOMPARE(scroll->verticalScrollBar()->maximum(), 0);

        state->toggleCountryList();
        QVERIFY(state->countryPanel()->isVisible());
        const QRect panel(state->countryPanel()->mapTo(&host, QPoint(0, 0)), state->countryPanel()->size());
        QVERIFY(host.rect().contains(panel));
        QVERIFY(panel.height() <= State::kPanelMaxHeight);
        // No widget from the panel up to the top level may be a scroll area.
        for (QWidget *w = state->countryPanel(); w; w = w->parentWidget())
            QVERIFY(!qobject_cast<QScrollArea *>(w));
        QListWidget *list = state->countryListView();
        const int row = list->sizeHintForRow(0);
        QVERIFY(row > 0);
        // The list's inner height, without its frame on both sides, is a whole number of rows. For
        // example, with rows of 40 and a frame of 1, a height of 202 leaves 200 % 40 = 0. It must
        // also show at least three rows.
        QCOMPARE((list->height() - 2 * list->frameWidth()) % row, 0);
        QVERIFY(list->height() >= 3 * row);
    }

    void theChevronStaysClearOfTheCountryPlaceholder()
    {
        Host host;
        auto *dialog = new ProfileCompletionDialog(&host);
        dialog->show();
        State *state = dialog->state();
        QLineEdit *field = state->countryField();
        QTRY_VERIFY(field->width() > 200);
        // The arrow is a child label named "arrowDown" inside the line edit.
        auto *arrow = field->findChild<QLabel *>(QStringLiteral("arrowDown"));
        QVERIFY(arrow);
        // At the field's right end, after the placeholder's text.
        const int textEnd = field->textMargins().left() + field->fontMetrics().horizontalAdvance(field->placeholderText()) + 8;
        QTRY_VERIFY2(arrow->geometry().left() >= textEnd && arrow->geometry().right() < field->width(),
                     qPrintable(QStringLiteral("arrow at %1, text ends at %2, field %3").arg(arrow->geometry().left()).arg(textEnd).arg(field->width())));
        // It must also sit in the field's last 40 px.
        QVERIFY(arrow->geometry().left() >= field->width() - 40);
    }

    // The country field's arrow is the combo boxes' arrow: the same size,
    // colour and place at the field's end (it was a larger, darker chevron
    // beside the how-heard box's small pale one).
    void theCountryArrowLooksLikeTheComboBoxArrow_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void theCountryArrowLooksLikeTheComboBoxArrow()
    {
        QFETCH(bool, dark);
        // The chosen theme is applied to the whole application before the dialog is built.
        velmora::ui::Style::instance().apply(dark ? velmora::app::buildDarkTheme() : velmora::app::buildLightTheme());
        Host host;
        auto *dialog = new ProfileCompletionDialog(&host);
        dialog->show();
        State *state = dialog->state();
        QTRY_VERIFY(state->countryField()->width() > 200 && state->hearAboutBox()->width() > 200);
        // The mark in the last 32 px of a field's middle: the pixels that stand out
        // from its fill, their bounds and their strongest contrast.
        struct Mark {
            // The box around the stand-out pixels, relative to the start of the scanned band.
            QRect bounds;
            // 1.0 is the contrast of a colour with itself, so a band with no stand-out pixel
            // leaves it at 1.0.
            double contrast = 1.0;
        };
        const auto markAtTheEnd = [](QWidget *field) {
            const QImage image = field->grab().toImage();
            const qreal scale = field->devicePixelRatioF();
            // The fill is sampled 36 px from the right and 5 px from the top, just left of the
            // scanned band. Logical points are multiplied by the device pixel ratio to address the
            // grabbed image.
            const QColor fill = image.pixelColor(QPoint(field->width() - 36, 5) * scale);
            Mark mark;
            // The middle band, clear of the rounded corners' edge.
            for (int y = field->height() / 2 - 8; y <= field->height() / 2 + 8; ++y)
                for (int x = field->width() - 32; x < field->width() - 3; ++x) {
                    // The band covers 17 rows around the middle and the columns from width-32 up
                    // to width-4.
                    const double c = velmora::ui::contrastRatio(image.pixelColor(QPoint(x, y) * scale), fill);
                    mark.contrast = qMax(mark.contrast, c);
                    // A pixel counts as part of the mark only when its contrast with the fill is
                    // above 1.3. Its position is stored relative to the band, so fields of
                    // different widths compare directly: in a 300 px field, a pixel at x=285 is
                    // stored at x=17.
                    if (c > 1.3)
                        mark.bounds |= QRect(x - (field->width() - 32), y - field->height() / 2, 1, 1);
                }
            return mark;
        };
        const Mark country = markAtTheEnd(state->countryField());
        const Mark combo = markAtTheEnd(state->hearAboutBox());
        const QString both = QStringLiteral("country %1x%2 at %3,%4 (%5), combo %6x%7 at %8,%9 (%10)")
                                 .arg(country.bounds.width()).arg(country.bounds.height()).arg(country.bounds.x()).arg(country.bounds.y()).arg(country.contrast)
                                 .arg(combo.bounds.width()).arg(combo.bounds.height()).arg(combo.bounds.x()).arg(combo.bounds.y()).arg(combo.contrast);
        QVERIFY2(!combo.bounds.isEmpty() && !country.bounds.isEmpty(), qPrintable(both));
        // The two marks may differ by 1 px in size, by 2 px in horizontal centre and by less than
        // 0.5 in contrast.
        QVERIFY2(qAbs(country.bounds.width() - combo.bounds.width()) <= 1 && qAbs(country.bounds.height() - combo.bounds.height()) <= 1, qPrintable(both));
        QVERIFY2(qAbs(country.bounds.center().x() - combo.bounds.center().x()) <= 2, qPrintable(both));
        QVERIFY2(qAbs(country.contrast - combo.contrast) < 0.5, qPrintable(both));
    }

    void onlyASuccessfulSaveCloses()
    {
        Host host;
        QPointer<dialogs::ModalDialog> modal = ProfileCompletionDialog::open(&host);
        QVERIFY(modal);
        // Neither Escape nor a click at (2,2) on the modal closes it while no save has succeeded.
        QTest::keyClick(modal, Qt::Key_Escape);
        QTest::mouseClick(modal, Qt::LeftButton, {}, QPoint(2, 2));
        QCoreApplication::processEvents();
        QVERIFY(modal && !modal->isClosed());

        // The user signs in after the dialog is already open, and the save below still succeeds.
        const QString email = m_backend.signInFresh("profile");
        auto *dialog = qobject_cast<ProfileCompletionDialog *>(modal->content());
        QVERIFY(dialog);
        State *state = dialog->state();
        fillValid(state);
        click(state->submitButton());
        // Right after the click the dialog is submitting and its button is disabled, so a second
        // submit cannot start.
        QVERIFY(state->isSubmitting());
        QVERIFY(!state->submitButton()->isEnabled());
        // Success either deletes the modal or marks it closed, so both count.
        QTRY_VERIFY(!modal || modal->isClosed());
        QVERIFY(host.shown().isEmpty());

        // The metadata, fresh from the server.
        const backend::User user = awaitTask(m_backend.service().client().auth().getUser());
        // The metadata holds the trimmed values, not the raw field text.
        const QJsonObject meta = user.userMetadata();
        QCOMPARE(meta.value("first_name").toString(), QStringLiteral("Ada"));
        QCOMPARE(meta.value("last_name").toString(), QStringLiteral("Lovelace"));
        QCOMPARE(meta.value("country").toString(), QStringLiteral("United States"));
        QCOMPARE(meta.value("hear_about").toString(), QStringLiteral("other"));
        QCOMPARE(meta.value("hear_about_details").toString(), QStringLiteral("a podcast"));

        // The profile row.
        const auto rows = awaitTask(m_backend.service().client().from(QStringLiteral("users")).select().eq(QStringLiteral("id"), user.id()).execute());
        // The save created exactly one users row for this user, carrying the sign-in email.
        QCOMPARE(rows.rows().size(), 1);
        const QJsonObject row = rows.rows().first().toObject();
        QCOMPARE(row.value("email").toString(), email);
        QCOMPARE(row.value("first_name").toString(), QStringLiteral("Ada"));
        QCOMPARE(row.value("country").toString(), QStringLiteral("United States"));
        QCOMPARE(row.value("hear_about_details").toString(), QStringLiteral("a podcast"));
        // The saved row marks the user as online.
        QCOMPARE(row.value("is_online").toBool(), true);
        const QDateTime updated = QDateTime::fromString(row.value("updated_at").toString(), Qt::ISODateWithMs);
        QVERIFY(updated.isValid());
        // updated_at must be a valid ISO time within two minutes of now, on either side.
        QVERIFY(qAbs(updated.secsTo(QDateTime::currentDateTimeUtc())) < 120);
    }

    // fillValid typed details under "other". Switching to "youtube" clears them, so empty details
    // are saved.
    void detailsClearedForAPlainOption()
    {
        Host host;
        QPointer<dialogs::ModalDialog> modal = ProfileCompletionDialog::open(&host);
        m_backend.signInFresh("plain");
        State *state = qobject_cast<ProfileCompletionDialog *>(modal->content())->state();
        fillValid(state);
        state->selectHearAbout(QStringLiteral("youtube"));
        click(state->submitButton());
        QTRY_VERIFY(!modal || modal->isClosed());
        const backend::User user = awaitTask(m_backend.service().client().auth().getUser());
        QCOMPARE(user.userMetadata().value("hear_about").toString(), QStringLiteral("youtube"));
        QCOMPARE(user.userMetadata().value("hear_about_details").toString(), QString());
    }

    void failedRowStillCloses()
    {
        server::EndpointFault fault;
        fault.status = 500;
        fault.body = R"({"code":"XX000","message":"row store down"})";
        // The users row endpoint fails with 500 for the rest of this test; cleanup clears the
        // fault.
        m_backend.fixture.server().testControl().setFault("POST /rest/v1/users", fault);
        Host host;
        QPointer<dialogs::ModalDialog> modal = ProfileCompletionDialog::open(&host);
        m_backend.signInFresh("rowless");
        State *state = qobject_cast<ProfileCompletionDialog *>(modal->content())->state();
        fillValid(state);
        click(state->submitButton());
        // A failed row save still closes the dialog and shows no bar, and the metadata is saved
        // anyway.
        QTRY_VERIFY(!modal || modal->isClosed());
        QVERIFY(host.shown().isEmpty());
        const backend::User user = awaitTask(m_backend.service().client().auth().getUser());
        QCOMPARE(user.userMetadata().value("first_name").toString(), QStringLiteral("Ada"));
    }

    void failedMetadataKeepsTheDialog()
    {
        server::EndpointFault fault;
        fault.status = 422;
        fault.body = R"({"code":422,"error_code":"validation_failed","msg":"metadata refused"})";
        // The metadata update is refused with 422 and a server message.
        m_backend.fixture.server().testControl().setFault("PUT /auth/v1/user", fault);
        Host host;
        QPointer<dialogs::ModalDialog> modal = ProfileCompletionDialog::open(&host);
        m_backend.signInFresh("refused");
        State *state = qobject_cast<ProfileCompletionDialog *>(modal->content())->state();
        fillValid(state);
        click(state->submitButton());
        QTRY_VERIFY(!state->isSubmitting());
        // A failed metadata save keeps the dialog open and shows one bar containing the server's
        // message.
        QVERIFY(modal && !modal->isClosed());
        QCOMPARE(host.shown().size(), 1);
        QVERIFY2(host.shown().first().contains(QLatin1String("metadata refused")), qPrintable(host.shown().first()));
        // What was typed and chosen stays as entered, untrimmed, so the user can try again.
        QCOMPARE(state->firstNameField()->text(), QStringLiteral("  Ada  "));
        QCOMPARE(state->selectedCountryName(), QStringLiteral("United States"));
    }
};

QTEST_MAIN(TestProfileCompletionDialog)
#include "tst_profile_completion_dialog.moc"
