#include "runtime/crashclient/dsn.h"

#include <QUrl>

namespace {
constexpr auto clientName = "norvane-crashclient/1.0";
}

Dsn Dsn::parse(const QByteArray& text)
{
    Dsn dsn;
    const QUrl url(QString::fromUtf8(text), QUrl::StrictMode);
    // Plain HTTP only serves local receivers; a real endpoint is always HTTPS.
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return dsn;
    const QString key = url.userName();
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString project = path.mid(slash + 1);
    if (key.isEmpty() || url.host().isEmpty() || project.isEmpty())
        return dsn;

    QUrl endpoint;
    endpoint.setScheme(scheme);
    endpoint.setHost(url.host());
    endpoint.setPort(url.port());
    endpoint.setPath(path.left(slash) + QStringLiteral("/api/") + project + QStringLiteral("/envelope/"));

    dsn.valid = true;
    // Stored and sent with every envelope: a legacy secret key has no place there.
    dsn.text = url.adjusted(QUrl::RemovePassword).toEncoded();
    dsn.envelopeUrl = endpoint.toEncoded();
    dsn.authHeader = "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=" + QByteArray(clientName)
        + ", sentry_key=" + key.toUtf8();
    return dsn;
}
