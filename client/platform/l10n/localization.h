#pragma once

// Localisation: the translation files "assets/translations/<lang>.json" (read
// from the Qt resource ":/assets/translations/<lang>.json"), one per supported
// language code. A file is a JSON object; keys are dotted paths
// ("client_custom.tray.show"). Files are kept flat (one dotted key per entry,
// written by scripts/l10n-merge); nested objects are read as dotted paths too.
//
// Lookup: the current language, then English, then the key itself.
// Positional arguments: each "{}" in the text is replaced by the next argument,
// in order, in one pass (an argument that itself contains "{}" is left alone).
//
// Plural entries: a key whose value is an object of plural forms named by the
// language's CLDR categories ("zero", "one", "two", "few", "many", "other"),
// as {"one": "{} file", "other": "{} files"}. tn() picks the form for a count
// under the language's rules (ICU), with the count as the first argument.
//
// The chosen language is stored in the preferences under `locale` and
// restored by initialize(). All of this runs on the UI thread.

#include <QHash>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace velmora::l10n {

class Localization : public QObject {
    Q_OBJECT
public:
    static Localization &instance();

    // The supported language codes, in their fixed order (en first).
    static QStringList supportedLocales();
    static QString fallbackLocale() { return QStringLiteral("en"); }

    // Loads the fallback language and the saved `locale`; without a saved one,
    // the system's language when supported, else English. Never throws;
    // a missing or malformed file leaves that language empty (lookups fall
    // back). Calling it again reloads.
    void initialize();
    void initialize(const QLocale &systemLocale);
    bool isInitialized() const { return m_initialized; }

    // Switches the language, saves it as `locale` and emits retranslated().
    // Returns false (and changes nothing) for an unsupported code.
    bool setLocale(const QString &code);
    QString locale() const { return m_locale; }

    // Lookup with fallback to English and then to the key itself.
    QString translate(const QString &key, const QStringList &args = {}) const;
    // Lookup without the last fallback: nothing when neither the current
    // language nor English has the key (or before initialize()).
    std::optional<QString> lookup(const QString &key, const QStringList &args = {}) const;

    // A plural entry's form for `count`, with the count (in digits) as the
    // first argument and `args` after it. The current language's form for
    // the count's category, else its "other" form; then English's entry;
    // then the key itself.
    QString translatePlural(const QString &key, qint64 count, const QStringList &args = {}) const;
    std::optional<QString> lookupPlural(const QString &key, qint64 count, const QStringList &args = {}) const;

    // The CLDR plural category ("one", "few", ...) of an integer count in a
    // language, and the categories the language has ("other" always among
    // them). Unknown languages follow the root rules: "other".
    static QString pluralCategory(const QString &language, qint64 count);
    static QStringList pluralCategories(const QString &language);
    // The names a plural entry's forms may have.
    static const QStringList &allPluralCategories();

    // The layer's own diagnostic output (qDebug lines); off by default.
    void setLoggingEnabled(bool on) { m_logging = on; }
    bool loggingEnabled() const { return m_logging; }

    // Where the translation files are read from; ":/assets/translations" by
    // default. Tests point it at a folder of their own.
    void setTranslationsRoot(const QString &dir) { m_root = dir; }
    QString translationsRoot() const { return m_root; }

    // Replaces each "{}" in `text` by the next argument, in one pass.
    static QString applyArguments(const QString &text, const QStringList &args);

    // The text that replaces `shown` after the last change of language: when
    // `shown` is a text the lookup answered in the language before (its key
    // and arguments are remembered), the same key and arguments in the
    // current language, with each argument that was itself such a text put
    // in the current language too; none for any other text (typed, from the
    // server, or never a translation). Views relabel in place with it, keeping their
    // state (see the application's retranslation).
    std::optional<QString> relabel(const QString &shown) const;

signals:
    // Emitted after the language changed; views re-read their texts.
    void retranslated();

private:
    // One language's file: plain texts, and plural entries (category -> form).
    struct Texts {
        QHash<QString, QString> plain;
        QHash<QString, QHash<QString, QString>> plural;
        bool isEmpty() const { return plain.isEmpty() && plural.isEmpty(); }
    };

    Localization();
    Texts loadLanguage(const QString &code) const;

    QString m_root;
    QString m_locale;
    Texts m_current;
    Texts m_fallback;
    // What the lookup answered in the current language, and in the one
    // before the last change: text -> key and arguments. Bounded: emptied
    // when it grows past kMaxRemembered.
    struct Source {
        QString key;
        QStringList args;
        std::optional<qint64> count; // set for a plural entry
    };
    void remember(const QString &text, Source source) const;
    std::optional<QString> relabel(const QString &shown, int depth) const;
    // How deep arguments that are translations themselves are followed.
    static constexpr int kMaxRelabelDepth = 3;
    static constexpr qsizetype kMaxRemembered = 20000;
    mutable QHash<QString, Source> m_answered;
    QHash<QString, Source> m_answeredBefore;
    bool m_initialized = false;
    bool m_logging = false;
};

// Translation of a dotted key in the current language. Always write the key
// as a string literal right in the call: a test scans the sources for these
// calls and checks that every key named in one exists, non-empty, in all
// translation files.
QString t(const char *key, const QStringList &args = {});

// The plural entry `key` for `count` in the current language: the count is
// the first "{}", `args` follow. The same literal-key rule as t().
QString tn(const char *key, qint64 count, const QStringList &args = {});

} // namespace velmora::l10n
