#pragma once

// The settings page of the dashboard: a scrolling column of cards (header,
// profile overview, account details, security centre, appearance, launch at
// login and shortcuts, danger zone). Its state loads the profile from the
// shared account summary, saves it, keeps the authenticator flag the security
// centre shows, and runs the password and e-mail change dialogs.

#include "app/services/supabase_service_records.h"
#include "platform/core/clock.h"

#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

class QLabel;
class QLineEdit;
class QScrollArea;

namespace velmora::app {

class AccountDetailsSection;
class DangerZoneSection;
class DesktopSection;
class SecuritySection;

class SettingsScreenState : public QWidget {
    Q_OBJECT
public:
    explicit SettingsScreenState(QWidget *parent = nullptr);
    ~SettingsScreenState() override;

    // Never fails; a second call while one runs returns at once.
    QCoro::Task<void> loadUserData();
    // Never fails; reports through a snack bar.
    QCoro::Task<void> saveProfile();
    // Never fails; the flag keeps its value when both ways fail.
    QCoro::Task<void> refreshMfaStatus();
    void onCountryChanged(const QString &country);

    void showChangePasswordDialog();
    void showChangeEmailDialog();
    void showEmailChange2FADialog(const QString &newEmail, const QString &password);
    // The authenticator step of a password change (same size as the e-mail one).
    void showPasswordChange2FADialog(const QString &currentPassword, const QString &newPassword);
    void showCenteredMessage(QWidget *context, const QString &message);

    QString selectedCountry() const { return m_selectedCountry; }
    bool totpEnabled() const { return m_totpEnabled; }
    bool isLoadingUserData() const { return m_loading; }
    bool isMobile() const { return m_mobile; }
    // The 30 countries of the country field.
    static const QStringList &countryList();
    // Initials of the overview ("" when both names are empty).
    static QString initialsOf(const QString &firstName, const QString &lastName);

    QLineEdit *firstNameController() const;
    QLineEdit *lastNameController() const;
    QLineEdit *emailController() const;
    QString hearAbout() const { return m_hearAbout; }
    AccountDetailsSection *accountDetails() const { return m_details; }
    SecuritySection *security() const { return m_security; }
    DangerZoneSection *dangerZone() const { return m_danger; }
    DesktopSection *desktop() const { return m_desktop; }
    QLabel *displayNameLabel() const { return m_displayName; }
    QLabel *avatarLabel() const { return m_avatar; }

    // Re-reads the texts into the overview and hands the inputs to the cards.
    void rebuild();
    // The overview and the cards' texts drawn from the state in the theme
    // and language in force (after each switch too).
    void applyLook();
    // Follows the window's width (768 for the page, 600 for the fields).
    void applyLayout();

private:
    void applySummary(const AccountSummary &summary, bool touchContactFields);

    QString m_selectedCountry = QStringLiteral("United States");
    QString m_hearAbout;
    // The names the overview shows: the fields' as of the last rebuild.
    QString m_overviewFirst;
    QString m_overviewLast;
    bool m_totpEnabled = false;
    bool m_loading = false;
    bool m_reloadRequested = false;
    bool m_mobile = false;

    QLabel *m_avatar = nullptr;
    QLabel *m_displayName = nullptr;
    QLabel *m_themeRows[3] = {nullptr, nullptr, nullptr};
    QWidget *m_column = nullptr;
    AccountDetailsSection *m_details = nullptr;
    SecuritySection *m_security = nullptr;
    DangerZoneSection *m_danger = nullptr;
    DesktopSection *m_desktop = nullptr;
};

class SettingsScreen : public QWidget {
    Q_OBJECT
public:
    explicit SettingsScreen(QWidget *parent = nullptr);
    SettingsScreenState *state() const { return m_state; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QScrollArea *m_scroll = nullptr;
    SettingsScreenState *m_state = nullptr;
};

} // namespace velmora::app
