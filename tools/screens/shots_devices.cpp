// The devices page (seven devices of the demo account), its settings dialog,
// and the friends page with the demo account's friends and requests.

#include "screens.h"

#include "app/services/device_service.h"
#include "app/services/supabase_service.h"
#include "platform/backend/supabase_client.h"
#include "platform/http/http_client.h"
#include "app/ui/screens/devices/devices_screen.h"
#include "app/ui/screens/friends/friends_screen.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/ui/navigator.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QToolButton>
#include <QJsonObject>

#include <qcoro/qcorotask.h>

using namespace velmora::screens;
using namespace velmora::app;

namespace {

// Runs a task on the event loop until it ends (its failure is dropped).
template <typename T>
bool runTask(ShotContext &c, QCoro::Task<T> task)
{
    bool done = false;
    auto runner = [](QCoro::Task<T> t, bool *flag) -> QCoro::Task<void> {
        try {
            co_await t;
        } catch (...) {
        }
        *flag = true;
    };
    auto running = runner(std::move(task), &done);
    return c.waitFor([&done] { return done; }, 10000);
}

QJsonObject device(const char *id, const char *name, const char *shortName, const char *icon, const char *color, const char *platform,
                   const char *version, bool push)
{
    QJsonObject row;
    row.insert(QStringLiteral("device_id"), QString::fromLatin1(id));
    row.insert(QStringLiteral("name"), QString::fromUtf8(name));
    row.insert(QStringLiteral("short_name"), QString::fromLatin1(shortName));
    row.insert(QStringLiteral("icon"), QString::fromLatin1(icon));
    row.insert(QStringLiteral("color"), QString::fromLatin1(color));
    row.insert(QStringLiteral("platform"), QString::fromLatin1(platform));
    row.insert(QStringLiteral("system_version"), QString::fromLatin1(version));
    row.insert(QStringLiteral("push_enabled"), push);
    return row;
}

// The five demo devices as --setup-demo wrote them, again before each devices
// shot, so a shot that changed one leaves no trace in the next.
void seedDevices(ShotContext &c)
{
    auto &client = SupabaseService::instance().client();
    runTask(c, client.from(QStringLiteral("devices")).delete_().like(QStringLiteral("device_id"), QStringLiteral("shot-*")).execute());
    runTask(c, client.from(QStringLiteral("devices")).insert(demoDeviceRows()).execute());
    DeviceService::clearDeviceListCache();
}

// A fresh page of the kind, loaded, with no dialog over it.
template <typename Page>
Page *freshPage(ShotContext &c)
{
    closeDialogs(c);
    auto *page = new Page;
    c.navigator->pushReplacement(page);
    c.waitFor([page] { return !page->showsProgress(); }, 10000);
    c.settle(1000);
    return page;
}

// Sets (or with an empty body clears) a fault of the pictures' backend,
// started with its test surface, on `endpoint` ("POST /rest/v1/rpc/dud").
void backendFault(ShotContext &c, const char *endpoint, const QByteArray &fault)
{
    velmora::http::Request request;
    const QString base = QString::fromUtf8(qgetenv("VELMORA_BACKEND_URL"));
    if (fault.isEmpty()) {
        request.method = "DELETE";
        request.url = QUrl(base + QStringLiteral("/__test/fault?endpoint=") + QString::fromUtf8(QUrl::toPercentEncoding(QString::fromLatin1(endpoint))));
    } else {
        request.method = "POST";
        request.url = QUrl(base + QStringLiteral("/__test/fault"));
        request.headers = {{"Content-Type", "application/json"}};
        QJsonObject body = QJsonDocument::fromJson(fault).object();
        body.insert(QStringLiteral("endpoint"), QString::fromLatin1(endpoint));
        request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    }
    runTask(c, velmora::http::HttpClient::instance().send(std::move(request)));
}

DevicesScreen *devicesPage(ShotContext &c)
{
    seedDevices(c);
    return freshPage<DevicesScreen>(c);
}

FriendsScreen *friendsPage(ShotContext &c)
{
    return freshPage<FriendsScreen>(c);
}

} // namespace

QJsonArray velmora::screens::demoDeviceRows()
{
    QJsonArray rows;
    rows.append(::device("shot-1", "Studio", "STU", "laptop_mac", "ff9c27b0", "macos", "14.5", true));
    rows.append(::device("shot-2", "Pixel 8", "PIX", "phone_android", "ff4caf50", "android", "14", false));
    rows.append(::device("shot-3", "Living room", "TV", "tv", "ffff9800", "web", "", true));
    rows.append(::device("shot-4", "iPad Air", "PAD", "tablet_mac", "ffe91e63", "ios", "17.4", true));
    rows.append(::device("shot-5", "Office tower", "OFF", "desktop_windows", "ff3f51b5", "windows", "11", false));
    return rows;
}

VELMORA_SHOT("devices_page", ShotNeeds::SignedIn, [](ShotContext &c) { devicesPage(c); });

VELMORA_SHOT("devices_settings_dialog", ShotNeeds::SignedIn, [](ShotContext &c) {
    DevicesScreen *page = devicesPage(c);
    if (!page->cards().isEmpty())
        page->state().showDeviceSettings(page->cards().first()->device());
    c.settle(500);   // drawn with the dialog open; the next shot closes it
});

// A reload that failed: the list read before stays, under a line that says so.
VELMORA_SHOT("devices_reload_failed", ShotNeeds::SignedIn, [](ShotContext &c) {
    DevicesScreen *page = devicesPage(c);
    const QByteArray unavailable = R"({"status":503,"body":{"message":"The service is briefly unavailable"}})";
    backendFault(c, "POST /rest/v1/rpc/dud", unavailable);
    backendFault(c, "GET /rest/v1/devices", unavailable);
    page->reloadButton()->click();
    c.waitFor([page] { return !page->showsProgress() && page->state().loadError(); }, 10000);
    backendFault(c, "POST /rest/v1/rpc/dud", {});
    backendFault(c, "GET /rest/v1/devices", {});
    c.settle(1000);
});

VELMORA_SHOT("friends_page", ShotNeeds::SignedIn, [](ShotContext &c) { friendsPage(c); });

VELMORA_SHOT("devices_remove_dialog", ShotNeeds::SignedIn, [](ShotContext &c) {
    DevicesScreen *page = devicesPage(c);
    if (!page->cards().isEmpty())
        page->state().showRemoveDialog(page->cards().first()->device());
    c.settle(500);
});

VELMORA_SHOT("devices_add_dialog", ShotNeeds::SignedIn, [](ShotContext &c) {
    DevicesScreen *page = devicesPage(c);
    page->state().showAddDeviceDialog();
    c.settle(500);
});

VELMORA_SHOT("friends_add_dialog", ShotNeeds::SignedIn, [](ShotContext &c) {
    friendsPage(c)->state().showAddFriendDialog();
    c.settle(500);
});

VELMORA_SHOT("friends_remove_dialog", ShotNeeds::SignedIn, [](ShotContext &c) {
    FriendsScreen *page = friendsPage(c);
    if (!page->state().friends().isEmpty())
        page->state().showRemoveFriendDialog(page->state().friends().first());
    c.settle(500);
});
