#pragma once

// A stand-in for the system browser in tests of the browser sign-in: it is
// installed as the sign-in's browser opener and walks the local backend's
// sign-in page over real sockets, as a person who picks an account would.

#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

// The "system browser": records every address it is asked to open and, when
// told to, walks the sign-in page like a person who picks an account.
class FakeBrowser : public QObject {
public:
    enum class Action { allow, deny, tamperCode, nothing };

    Action action = Action::allow;
    QString accountEmail;
    QList<QUrl> opened;
    // What the loopback listener finally showed.
    int pageStatus = 0;
    QByteArray page;
    QUrl callback;
    bool finished = false;

    void openUrl(const QUrl &url)
    {
        opened.append(url);
        if (action != Action::nothing)
            QMetaObject::invokeMethod(this, [this, url] { walk(url); }, Qt::QueuedConnection);
    }

private:
    QNetworkAccessManager m_nam;

    QNetworkReply *send(QNetworkRequest request, const QByteArray &method, const QByteArray &body = {})
    {
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        return m_nam.sendCustomRequest(request, method, body);
    }

    void walk(const QUrl &authorize)
    {
        QNetworkReply *pageReply = send(QNetworkRequest(authorize), "GET");
        connect(pageReply, &QNetworkReply::finished, this, [this, pageReply] {
            pageReply->deleteLater();
            const QString html = QString::fromUtf8(pageReply->readAll());
            const auto state = QRegularExpression(QStringLiteral("name=\"state\" value=\"([^\"]+)\"")).match(html).captured(1);
            QUrlQuery form;
            form.addQueryItem(QStringLiteral("state"), state);
            form.addQueryItem(QStringLiteral("email"), accountEmail);
            form.addQueryItem(QStringLiteral("action"), action == Action::deny ? QStringLiteral("deny") : QStringLiteral("allow"));
            QUrl submit = pageReply->url();
            submit.setPath(QStringLiteral("/auth/v1/callback"));
            submit.setQuery(QString());
            QNetworkRequest request(submit);
            request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
            QNetworkReply *redirect = send(request, "POST", form.toString(QUrl::FullyEncoded).toUtf8());
            connect(redirect, &QNetworkReply::finished, this, [this, redirect] {
                redirect->deleteLater();
                QUrl location = redirect->header(QNetworkRequest::LocationHeader).toUrl();
                if (action == Action::tamperCode) {
                    QUrlQuery query(location);
                    const QString code = query.queryItemValue(QStringLiteral("code"));
                    query.removeAllQueryItems(QStringLiteral("code"));
                    query.addQueryItem(QStringLiteral("code"), code + QStringLiteral("0"));
                    location.setQuery(query);
                }
                callback = location;
                QNetworkReply *landing = send(QNetworkRequest(location), "GET");
                connect(landing, &QNetworkReply::finished, this, [this, landing] {
                    landing->deleteLater();
                    pageStatus = landing->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                    page = landing->readAll();
                    finished = true;
                });
            });
        });
    }
};
