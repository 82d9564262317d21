#pragma once

// What the screen tests of registration, password reset, profile completion
// and e-mail change share: the local backend in-process, the process's
// session service pointed at it, and a host window with the application's
// navigator (real route table), snack bars and breakpoints.

#include "backend_fixture.h"
#include "velmora_test/await_task.h"

#include "platform/backend/secret_store.h"
#include "app/ui/app_theme.h"
#include "platform/l10n/localization.h"
#include "app/services/supabase_service.h"
#include "app/services/supabase_service_options.h"
#include "platform/backend/supabase_client.h"
#include "platform/ui/breakpoints.h"
#include "platform/ui/navigator.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"
#include "app/ui/velmora_app.h"

#include <QLineEdit>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <memory>
#include <optional>

namespace screen_test {

namespace bt = velmora::server::testing;
using velmora::test_support::awaitTask;

inline QString q(const std::string &s) { return QString::fromStdString(s); }
inline std::string s(const QString &text) { return text.toStdString(); }

inline const QString kPassword = QStringLiteral("correct-horse-1");

// Session storage in memory: each test program starts signed out and
// leaves nothing behind.
class MemorySecretStore final : public velmora::backend::SecretStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        const auto it = m_values.constFind(key);
        co_return it == m_values.cend() ? std::nullopt : std::optional<QString>(*it);
    }
    QCoro::Task<void> write(QString key, QString value) override
    {
        m_values.insert(key, value);
        co_return;
    }
    QCoro::Task<void> remove(QString key) override
    {
        m_values.remove(key);
        co_return;
    }
    QString kind() const override { return QStringLiteral("memory"); }

private:
    QHash<QString, QString> m_values;
};

// The local backend and the process's session service, started once per
// test program (the service is a process-wide singleton).
struct Backend {
    bt::BackendFixture fixture;
    QTemporaryDir tmp;

    void start(const std::function<void(velmora::server::ServerOptions &)> &configure = {})
    {
        fixture.start([&](velmora::server::ServerOptions &o) {
            o.fastPasswordHashing = true;
            o.quiet = true;
            if (configure)
                configure(o);
        });
        velmora::app::SupabaseServiceOptions options;
        options.projectUrl = QUrl(q(fixture.url()));
        options.anonKey = q(fixture.anonKey());
        options.secretStore = std::make_shared<MemorySecretStore>();
        options.autoRefreshToken = false;
        auto &service = velmora::app::SupabaseService::instance();
        service.configure(options);
        awaitTask(service.initialize());
        velmora::ui::Style::instance().apply(velmora::app::buildLightTheme());
        velmora::l10n::Localization::instance().initialize(QLocale(QStringLiteral("en")));
    }

    velmora::app::SupabaseService &service() { return velmora::app::SupabaseService::instance(); }

    // Signs the service in as a fresh account (address not yet confirmed).
    QString signInFresh(const char *prefix)
    {
        const QString email = q(fixture.uniqueEmail(prefix));
        awaitTask(service().client().auth().signUp(email, kPassword));
        return email;
    }

    void signOut()
    {
        if (service().currentUser())
            awaitTask(service().signOut());
    }

    // The mails written to `to` so far.
    std::vector<velmora::server::MailMessage> mailsTo(const QString &to)
    {
        std::vector<velmora::server::MailMessage> found;
        for (auto &m : fixture.outbox())
            if (q(m.to).compare(to, Qt::CaseInsensitive) == 0)
                found.push_back(m);
        return found;
    }

    // The six-digit code in the newest mail to `to`.
    std::optional<QString> lastCodeTo(const QString &to)
    {
        const auto mails = mailsTo(to);
        if (mails.empty())
            return std::nullopt;
        const auto match = QRegularExpression(QStringLiteral("\\b(\\d{6})\\b")).match(q(mails.back().body));
        if (!match.hasMatch())
            return std::nullopt;
        return match.captured(1);
    }
};

// A window with the application's navigator and route table, snack bars
// and breakpoint scope, as the application view provides them to pages.
class Host : public QWidget {
public:
    explicit Host(QSize size = {1280, 800})
    {
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        navigator = new velmora::ui::Navigator(this);
        navigator->setRoutes(velmora::app::VelmoraApp::routeTable());
        layout->addWidget(navigator);
        breakpoints = new velmora::ui::BreakpointScope(this);
        snackBars = new velmora::ui::SnackBars(this);
        QObject::connect(snackBars, &velmora::ui::SnackBars::barShown, this, [this](const QString &t) {
            m_shown << t;
            m_signs << snackBars->currentSign();
        });
        resize(size);
        show();
    }

    velmora::ui::Navigator *navigator = nullptr;
    velmora::ui::BreakpointScope *breakpoints = nullptr;
    velmora::ui::SnackBars *snackBars = nullptr;

    // Every bar text shown while this host lives.
    QStringList shown()
    {
        return m_shown;
    }
    // The sign of the last bar shown with `text`; none when no bar had it.
    velmora::ui::SnackSign signOf(const QString &text) const
    {
        const qsizetype at = m_shown.lastIndexOf(text);
        return at < 0 ? velmora::ui::SnackSign::None : m_signs.at(at);
    }

private:
    QStringList m_shown;
    QList<velmora::ui::SnackSign> m_signs;
};

// Clicks a widget at its centre.
inline void click(QWidget *widget)
{
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

inline void type(QLineEdit *edit, const QString &text)
{
    edit->setFocus();
    edit->clear();
    QTest::keyClicks(edit, text);
}

} // namespace screen_test
