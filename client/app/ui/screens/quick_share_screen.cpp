#include "app/ui/screens/quick_share_screen.h"

namespace velmora::app {

namespace {

std::optional<QString> stringArgument(const QVariantMap &arguments, const QString &key)
{
    const QVariant value = arguments.value(key);
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    return std::nullopt;
}

std::optional<QStringList> pathListArgument(const QVariantMap &arguments, const QString &key)
{
    const QVariant value = arguments.value(key);
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList();
    if (value.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    QStringList paths;
    for (const QVariant &item : value.toList()) {
        if (item.typeId() != QMetaType::QString)
            return std::nullopt;
        paths << item.toString();
    }
    return paths;
}

} // namespace

QuickShareScreen::QuickShareScreen(std::optional<QString> text, std::optional<QStringList> files,
                                   std::optional<QString> app, QWidget *parent)
    : ui::PlaceholderView(QStringLiteral("Quick share"), QStringLiteral("/quick-share"), parent),
      m_text(std::move(text)), m_files(std::move(files)), m_app(std::move(app))
{
}

QuickShareScreen *QuickShareScreen::fromArguments(const QVariantMap &arguments, QWidget *parent)
{
    return new QuickShareScreen(stringArgument(arguments, QStringLiteral("text")),
                                pathListArgument(arguments, QStringLiteral("files")),
                                stringArgument(arguments, QStringLiteral("app")), parent);
}

} // namespace velmora::app
