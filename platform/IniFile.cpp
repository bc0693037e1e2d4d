#include "platform/IniFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <charconv>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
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
void SyncDirectory(const QByteArray &dir)
{
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool WriteFully(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= n;
    }
    return true;
}

// Writes `bytes` beside the file that `path` names, syncs them and renames them over it: a crash
// leaves the old file or the new one, never a part of either. Through a symbolic link the file
// it points to is replaced (the link stays), and only when it is the running user's own: saving
// must never take a file of another user over, nor create one where a dangling link points.
// The new file keeps the old one's permissions and owner; a file holding a secret is readable
// by its owner only, whatever the umask or the old file's mode.
bool SaveReplacing(const QString &path, const QByteArray &bytes, bool secret)
{
    QByteArray target = QFile::encodeName(path);
    struct stat st {};
    bool exists = false;
    if (::lstat(target.constData(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            char *resolved = ::realpath(target.constData(), nullptr);
            if (!resolved) return false;
            target = QByteArray(resolved);
            ::free(resolved);
            if (::stat(target.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
                return false;
        } else if (!S_ISREG(st.st_mode)) {
            return false;
        }
        exists = true;
    } else if (errno != ENOENT) {
        return false;
    }
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray dir = slash > 0 ? target.left(slash) : QByteArray(slash == 0 ? "/" : ".");
    QByteArray temp = (slash >= 0 ? target.left(slash + 1) : QByteArray()) + '.'
        + target.mid(slash + 1) + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    if (exists) {
        // Owner first: a change of owner may clear the set-id bits that the mode then restores.
        if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Only root may give the file away: a user's save keeps the user as owner.
        }
        ok = ::fchmod(fd, st.st_mode & (secret ? 0700 : 07777)) == 0;
    } else {
        // As a plain new file would be created: 0666 less the umask.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ok = ::fchmod(fd, 0666 & ~mask & (secret ? 0700 : 0777)) == 0;
    }
    ok = ok && WriteFully(fd, bytes) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.constData(), target.constData()) == 0;
    if (!ok) {
        ::unlink(temp.constData());
        return false;
    }
    SyncDirectory(dir);
    return true;
}
#else
bool SaveReplacing(const QString &path, const QByteArray &bytes, bool)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) return false;
    return f.commit();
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

int IniFile::RemoveStaleTemporaries(const QString &path)
{
    const QFileInfo target(path);
    QDir dir = target.absoluteDir();
    const QString prefix = QLatin1Char('.') + target.fileName() + QLatin1Char('.');
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-60);
    int removed = 0;
    const QFileInfoList entries =
        dir.entryInfoList({prefix + QStringLiteral("??????")}, QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    for (const QFileInfo &f : entries) {
        const QString suffix = f.fileName().mid(prefix.size());
        const bool generated = std::all_of(suffix.begin(), suffix.end(), [](QChar c) {
            return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
        });
        if (!generated || f.lastModified().toUTC() > cutoff) continue;
#ifdef Q_OS_UNIX
        if (f.ownerId() != ::geteuid()) continue;
#endif
        if (QFile::remove(f.absoluteFilePath())) ++removed;
    }
    return removed;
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

IniFile::Line IniFile::MakeLine(QByteArray bytes, QByteArray end)
{
    Line line;
    line.Bytes = std::move(bytes);
    line.End = std::move(end);
    const QString text = QString::fromUtf8(line.Bytes);
    const QStringView t = TrimmedView(text);
    if (IsSectionLine(t)) {
        line.Kind = Line::Kind::Section;
        line.Name = SectionName(t).toString().toCaseFolded();
    } else if (!IsComment(t)) {
        const qsizetype eq = t.indexOf(QLatin1Char('='));
        if (eq > 0) {
            line.Kind = Line::Kind::Key;
            line.Name = TrimmedView(t.left(eq)).toString().toCaseFolded();
        }
    }
    return line;
}

void IniFile::Parse(const QByteArray &bytes)
{
    // A line ends at LF, CR LF or a CR alone: files written on other systems read the same.
    lines_.clear();
    qsizetype begin = 0;
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = bytes[i];
        if (c != '\n' && c != '\r') continue;
        const qsizetype endLength = c == '\r' && i + 1 < n && bytes[i + 1] == '\n' ? 2 : 1;
        lines_.append(MakeLine(bytes.mid(begin, i - begin), bytes.mid(i, endLength)));
        i += endLength - 1;
        begin = i + 1;
    }
    if (begin < n) lines_.append(MakeLine(bytes.mid(begin), QByteArray()));
}

QString IniFile::FileName() const { return path_; }

qsizetype IniFile::FindSection(const QString &section) const
{
    const QString wanted = TrimmedView(section).toString().toCaseFolded();
    for (qsizetype i = 0; i < lines_.size(); ++i)
        if (lines_[i].Kind == Line::Kind::Section && lines_[i].Name == wanted) return i;
    return -1;
}

qsizetype IniFile::SectionEnd(qsizetype sectionLine) const
{
    qsizetype i = sectionLine + 1;
    while (i < lines_.size() && lines_[i].Kind != Line::Kind::Section) ++i;
    return i;
}

qsizetype IniFile::FindKey(qsizetype sectionLine, const QString &key) const
{
    const QString wanted = TrimmedView(key).toString().toCaseFolded();
    for (qsizetype i = sectionLine + 1; i < lines_.size(); ++i) {
        const Line &line = lines_[i];
        if (line.Kind == Line::Kind::Section) break;
        if (line.Kind == Line::Kind::Key && line.Name == wanted) return i;
    }
    return -1;
}

bool IniFile::HoldsSecret() const
{
    static const QString token = QStringLiteral("token");
    for (const Line &line : lines_) {
        if (line.Kind != Line::Kind::Key || line.Name != token) continue;
        const QByteArray &bytes = line.Bytes;
        if (!CleanValue(QString::fromUtf8(bytes.mid(bytes.indexOf('=') + 1))).isEmpty()) return true;
    }
    return false;
}

std::optional<QString> IniFile::Lookup(const QString &section, const QString &key) const
{
    const qsizetype s = FindSection(section);
    if (s < 0) return std::nullopt;
    const qsizetype k = FindKey(s, key);
    if (k < 0) return std::nullopt;
    const QByteArray &bytes = lines_[k].Bytes;
    return CleanValue(QString::fromUtf8(bytes.mid(bytes.indexOf('=') + 1)));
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

QByteArray IniFile::NewLineEnd() const
{
    // New lines follow the file's own convention, so a CR LF file stays one.
    for (const Line &line : lines_)
        if (!line.End.isEmpty()) return line.End;
    return QByteArrayLiteral("\n");
}

void IniFile::SetString(const QString &section, const QString &key, const QString &value)
{
    QString clean = value;
    clean.replace(QLatin1Char('\r'), QLatin1Char(' '));
    clean.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QByteArray cleanBytes = clean.toUtf8();
    const QByteArray k = TrimmedView(key).toString().toUtf8();
    const QByteArray end = NewLineEnd();
    // A last line without a line end gets one before anything follows it.
    const auto terminateLast = [&] {
        if (!lines_.isEmpty() && lines_.back().End.isEmpty()) lines_.back().End = end;
    };
    const qsizetype s = FindSection(section);
    if (s < 0) {
        terminateLast();
        if (!lines_.isEmpty() && !TrimmedView(QString::fromUtf8(lines_.back().Bytes)).isEmpty())
            lines_.append(MakeLine(QByteArray(), end));
        lines_.append(MakeLine('[' + TrimmedView(section).toString().toUtf8() + ']', end));
        lines_.append(MakeLine(k + '=' + cleanBytes, end));
        return;
    }
    const qsizetype line = FindKey(s, key);
    if (line >= 0) {
        // The key keeps its own spelling, bytes and place, and the line its end; only the value
        // changes.
        QByteArray &bytes = lines_[line].Bytes;
        bytes = bytes.left(bytes.indexOf('=') + 1) + cleanBytes;
        return;
    }
    // A new key goes after the last non-blank line of its section.
    qsizetype at = SectionEnd(s);
    while (at > s + 1 && TrimmedView(QString::fromUtf8(lines_[at - 1].Bytes)).isEmpty()) --at;
    if (at == lines_.size()) terminateLast();
    lines_.insert(at, MakeLine(k + '=' + cleanBytes, end));
}

QByteArray IniFile::ToBytes() const
{
    QByteArray out;
    qsizetype size = 0;
    for (const Line &line : lines_) size += line.Bytes.size() + line.End.size();
    out.reserve(size);
    for (const Line &line : lines_) {
        out += line.Bytes;
        out += line.End;
    }
    return out;
}

void IniFile::BeginUpdate() { deferred_ = true; }

void IniFile::EndUpdate()
{
    deferred_ = false;
    Save();
}

void IniFile::Save()
{
    if (unreadable_) throw IniWriteError(path_);
    if (!SaveReplacing(path_, ToBytes(), private_ || HoldsSecret())) throw IniWriteError(path_);
}

void IniFile::WriteString(const QString &section, const QString &key, const QString &value)
{
    SetString(section, key, value);
    if (!deferred_) Save();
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
