/*
 * Holds the settings problems now in force and one text on the history, shared between threads
 * behind a single mutex. A change is made under the lock, while stderr and the signal come after
 * its release, so a slot run directly can call the getters without deadlock. Setting a text
 * already held changes nothing and emits nothing.
 */
#include "monitor/core/Notices.h"

#include <QMutex>
#include <QMutexLocker>

#include <cstdio>

namespace tarnwick {

namespace {

// Settings are read on the user-interface thread and the history fails on its writer thread.
QMutex &Lock()
{
    static QMutex lock;
    return lock;
}

void ToStderr(const QString &text)
{
    const QByteArray bytes = QStringLiteral("tarnwick: %1\n").arg(text).toLocal8Bit();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

// Outside bytes are shown, not obeyed: control characters are made visible and a value cut short.
QString Shown(const QString &value)
{
    QString out;
    for (QChar c : value.left(80)) out += c.isPrint() ? c : QChar(0xFFFD);
    if (value.size() > 80) out += QStringLiteral("...");
    return out;
}

} // namespace

Notices &Notices::Instance()
{
    static Notices *notices = new Notices; // lives to the end, also past QCoreApplication
    return *notices;
}

void Notices::SettingsProblem(const QString &file, const QString &section, const QString &key, const QString &value,
                              const QString &why, const QString &used)
{
    // The unit separator keeps the three parts apart, and lower case makes [General] and [general]
    // one entry. SettingsFine must build the same string to find it.
    const QString where = file + QChar(0x1f) + section.toLower() + QChar(0x1f) + key.toLower();
    const QString text = QStringLiteral("%1 [%2] %3=\"%4\": %5; %6 is used")
                             .arg(file, section, key, Shown(value), why, used);
    bool print = false;
    {
        QMutexLocker lock(&Lock());
        bool listed = false;
        for (auto &entry : settings_) {
            if (entry.first != where) continue;
            if (entry.second == text) return;
            // Another bad value replaces the old text in place, so a key has one entry at most.
            entry.second = text;
            listed = true;
        }
        if (!listed) settings_.append({where, text});
        // Printed texts outlive their entries: a value that is mended and later broken the same
        // way is listed again but not printed again.
        if (!printed_.contains(text)) {
            printed_ << text;
            print = true;
        }
    }
    if (print) ToStderr(text);
    emit Changed();
}

void Notices::SettingsFine(const QString &file, const QString &section, const QString &key)
{
    const QString where = file + QChar(0x1f) + section.toLower() + QChar(0x1f) + key.toLower();
    {
        QMutexLocker lock(&Lock());
        // With nothing removed there is no change, so no signal.
        if (settings_.removeIf([&](const auto &entry) { return entry.first == where; }) == 0) return;
    }
    emit Changed();
}

QStringList Notices::SettingsProblems() const
{
    QMutexLocker lock(&Lock());
    QStringList list;
    for (const auto &entry : settings_) list << entry.second;
    return list;
}

void Notices::SetHistoryProblem(const QString &text)
{
    {
        QMutexLocker lock(&Lock());
        if (history_ == text) return;
        history_ = text;
    }
    emit Changed();
}

QString Notices::HistoryProblem() const
{
    QMutexLocker lock(&Lock());
    return history_;
}

void Notices::Clear()
{
    {
        QMutexLocker lock(&Lock());
        settings_.clear();
        printed_.clear();
        history_.clear();
    }
    emit Changed();
}

} // namespace tarnwick
