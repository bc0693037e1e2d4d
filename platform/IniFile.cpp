#include "platform/IniFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <charconv>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tarnwick {

namespace {

bool IsBlank(QChar c) { return c.unicode() <= 0x20; }

QStringView TrimmedView(QStringView s)
{
    qsizetype b = 0;
    qsizetype e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.mid(b, e - b);
}

bool IsSectionLine(QStringView trimmed) { return trimmed.startsWith(QLatin1Char('[')); }

QStringView SectionName(QStringView trimmed)
{
    QStringView rest = trimmed.mid(1);
    const qsizetype close = rest.indexOf(QLatin1Char(']'));
    return TrimmedView(close < 0 ? rest : rest.left(close));
}

bool IsComment(QStringView trimmed) { return trimmed.startsWith(QLatin1Char(';')); }

// Blanks around a value go, and so does one pair of matching quotes around it.
QString CleanValue(QStringView raw)
{
    QStringView v = TrimmedView(raw);
    if (v.size() >= 2 && (v.front() == QLatin1Char('"') || v.front() == QLatin1Char('\'')) && v.back() == v.front())
        v = v.mid(1, v.size() - 2);
    return v.toString();
}


#ifdef Q_OS_UNIX
// After the rename, the directory entry itself must reach the disk too.
void SyncDirectory(const QString &dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}
#endif

} // namespace

std::optional<std::int32_t> ParseWholeNumber(QStringView text)
{
    const QByteArray t = TrimmedView(text).toLatin1();
    const char *first = t.constData();
    const char *last = first + t.size();
    if (first != last && *first == '+') {
        ++first;
        if (first == last || *first < '0' || *first > '9') return std::nullopt;
    }
    std::int32_t v = 0;
    const auto res = std::from_chars(first, last, v, 10);
    if (first == last || res.ec != std::errc() || res.ptr != last) return std::nullopt;
    return v;
}

IniWriteError::IniWriteError(const QString &path)
    : std::runtime_error(QStringLiteral("Unable to write to %1").arg(path).toStdString()), Path(path)
{
}

IniFile::IniFile(Tag, QString path) : path_(QFileInfo(path).absoluteFilePath()) {}

IniFile::IniFile(QString path) : IniFile(Tag{}, std::move(path))
{
    if (!QFileInfo(path_).isFile()) return;
    QFile f(path_);
    if (!f.open(QIODevice::ReadOnly)) {
        unreadable_ = true;
        return;
    }
    const QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError) {
        unreadable_ = true;
        return;
    }
    Parse(bytes);
}

IniFile IniFile::FromBytes(const QString &path, const QByteArray &bytes)
{
    IniFile ini(Tag{}, path);
    ini.Parse(bytes);
    return ini;
}

void IniFile::Parse(const QByteArray &bytes)
{
    lines_ = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    if (!lines_.isEmpty() && lines_.back().isEmpty()) lines_.removeLast();
    for (QString &line : lines_)
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
}

QString IniFile::FileName() const { return path_; }

qsizetype IniFile::FindSection(const QString &section) const
{
    const QStringView wanted = TrimmedView(section);
    for (qsizetype i = 0; i < lines_.size(); ++i) {
        const QStringView t = TrimmedView(lines_[i]);
        if (IsSectionLine(t) && SectionName(t).compare(wanted, Qt::CaseInsensitive) == 0) return i;
    }
    return -1;
}

qsizetype IniFile::SectionEnd(qsizetype sectionLine) const
{
    qsizetype i = sectionLine + 1;
    while (i < lines_.size() && !IsSectionLine(TrimmedView(lines_[i]))) ++i;
    return i;
}

qsizetype IniFile::FindKey(qsizetype sectionLine, const QString &key) const
{
    const QStringView wanted = TrimmedView(key);
    const qsizetype end = SectionEnd(sectionLine);
    for (qsizetype i = sectionLine + 1; i < end; ++i) {
        const QStringView t = TrimmedView(lines_[i]);
        if (IsComment(t)) continue;
        const qsizetype eq = t.indexOf(QLatin1Char('='));
        if (eq <= 0) continue;
        if (TrimmedView(t.left(eq)).compare(wanted, Qt::CaseInsensitive) == 0) return i;
    }
    return -1;
}

std::optional<QString> IniFile::Lookup(const QString &section, const QString &key) const
{
    const qsizetype s = FindSection(section);
    if (s < 0) return std::nullopt;
    const qsizetype k = FindKey(s, key);
    if (k < 0) return std::nullopt;
    const QString &line = lines_[k];
    return CleanValue(QStringView(line).mid(line.indexOf(QLatin1Char('=')) + 1));
}

QString IniFile::ReadString(const QString &section, const QString &key, const QString &def) const
{
    return Lookup(section, key).value_or(def);
}

std::int32_t IniFile::ReadInteger(const QString &section, const QString &key, std::int32_t def) const
{
    const auto v = Lookup(section, key);
    if (!v) return def;
    return ParseWholeNumber(*v).value_or(def);
}

bool IniFile::ReadBool(const QString &section, const QString &key, bool def) const
{
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

bool IniFile::ValueExists(const QString &section, const QString &key) const
{
    return Lookup(section, key).has_value();
}

void IniFile::SetString(const QString &section, const QString &key, const QString &value)
{
    QString clean = value;
    clean.replace(QLatin1Char('\r'), QLatin1Char(' '));
    clean.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QString k = TrimmedView(key).toString();
    const qsizetype s = FindSection(section);
    if (s < 0) {
        if (!lines_.isEmpty() && !TrimmedView(lines_.back()).isEmpty()) lines_.append(QString());
        lines_.append(QLatin1Char('[') + TrimmedView(section).toString() + QLatin1Char(']'));
        lines_.append(k + QLatin1Char('=') + clean);
        return;
    }
    const qsizetype line = FindKey(s, key);
    if (line >= 0) {
        // The key keeps its own spelling and place; only the value changes.
        QString &l = lines_[line];
        l = l.left(l.indexOf(QLatin1Char('=')) + 1) + clean;
        return;
    }
    // A new key goes after the last non-blank line of its section.
    qsizetype at = SectionEnd(s);
    while (at > s + 1 && TrimmedView(lines_[at - 1]).isEmpty()) --at;
    lines_.insert(at, k + QLatin1Char('=') + clean);
}

QByteArray IniFile::ToBytes() const
{
    QByteArray out;
    for (const QString &line : lines_) {
        out += line.toUtf8();
        out += '\n';
    }
    return out;
}

void IniFile::Save()
{
    // Written beside the file, synced, then renamed over it: a crash leaves the old file or the
    // new one, never a part of either.
    if (unreadable_) throw IniWriteError(path_);
    QSaveFile f(path_);
    const QByteArray bytes = ToBytes();
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.flush())
        throw IniWriteError(path_);
#ifdef Q_OS_UNIX
    if (::fsync(f.handle()) != 0) {
        f.cancelWriting();
        throw IniWriteError(path_);
    }
#endif
    if (!f.commit()) throw IniWriteError(path_);
#ifdef Q_OS_UNIX
    SyncDirectory(QFileInfo(path_).absolutePath());
#endif
}

void IniFile::WriteString(const QString &section, const QString &key, const QString &value)
{
    SetString(section, key, value);
    Save();
}

void IniFile::WriteInteger(const QString &section, const QString &key, std::int32_t value)
{
    WriteString(section, key, QString::number(value));
}

void IniFile::WriteBool(const QString &section, const QString &key, bool value)
{
    WriteString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

} // namespace tarnwick
