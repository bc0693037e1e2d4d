/*
 * Keeps typed values in a text file by treating it as a list of lines with an index laid over it.
 * Load decodes the file and Parse records where sections and values sit, while the lines
 * themselves stay as the one thing that gets written back. Lookups run on a Document loaded afresh
 * for the call, so the open key's name is the only state a store carries between calls besides its
 * path. Changes go through Update, which takes the lock, loads again, lets a callback edit the
 * lines and saves. OpenKey has to succeed before values can be read or written.
 */
#include "platform/RegistryStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringList>
#include <vector>

namespace tarnwick {

namespace {

const QString kHeader = QStringLiteral("REGEDIT4");
const QString kHive = QStringLiteral("HKEY_CURRENT_USER");
constexpr int kLockWaitMs = 3000;

// One parsed value and the lines it came from. The line range lets a write swap out exactly this
// value and leave its neighbours alone.
struct Value {
    QString name;
    // Stays Other for hex data and for a bare "-", which ParseValue accepts without decoding.
    RegistryStore::ValueType type = RegistryStore::ValueType::Other;
    QString text;
    std::int32_t number = 0;
    qsizetype section = -1; // index into Document::sections
    qsizetype firstLine = 0;
    qsizetype lineCount = 1;
};

struct Section {
    bool ours = false; // a key of HKEY_CURRENT_USER (other hives are kept, never matched)
    QString key;       // without hive and backslashes at either end
    qsizetype header = 0;
    qsizetype end = 0; // one past the last non-blank line of the section
};

// The lines are what Save writes; sections and values are only an index into them. Inserting or
// removing lines does not renumber that index, so an Update callback should finish its lookups
// before it edits.
struct Document {
    bool damaged = false;
    QStringList lines; // without line ends; empty for a missing or empty file
    std::vector<Section> sections;
    std::vector<Value> values;
};

// Splits a key name into its parts; nothing when a part is empty or holds a line break.
std::optional<QString> NormalizeKey(const QString &key)
{
    qsizetype from = 0;
    qsizetype to = key.size();
    while (from < to && key.at(from) == QLatin1Char('\\')) ++from;
    while (to > from && key.at(to - 1) == QLatin1Char('\\')) --to;
    const QString inner = key.mid(from, to - from);
    if (inner.isEmpty()) return std::nullopt;
    // The split only checks for empty parts, as in a\\b; the result is still the joined path.
    for (const QString &part : inner.split(QLatin1Char('\\'))) {
        if (part.isEmpty()) return std::nullopt;
    }
    for (QChar c : inner) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c.unicode() == 0) return std::nullopt;
    }
    return inner;
}

bool SameName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Reads a quoted text starting at `pos` (which holds the opening quote); only \\ and \" are
// escapes. Sets `pos` past the closing quote.
std::optional<QString> ParseQuoted(const QString &line, qsizetype &pos)
{
    if (pos >= line.size() || line.at(pos) != QLatin1Char('"')) return std::nullopt;
    // `pos` moves only on success. For "a\"b"= the result is a"b and `pos` ends at 6, on the
    // equals sign.
    QString out;
    for (qsizetype i = pos + 1; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (c == QLatin1Char('"')) {
            pos = i + 1;
            return out;
        }
        if (c == QLatin1Char('\\')) {
            if (i + 1 >= line.size()) return std::nullopt;
            const QChar next = line.at(i + 1);
            if (next != QLatin1Char('\\') && next != QLatin1Char('"')) return std::nullopt;
            out.append(next);
            ++i;
            continue;
        }
        out.append(c);
    }
    return std::nullopt;
}

// The inverse of ParseQuoted: C:\a becomes "C:\\a". Line breaks pass through unescaped, so callers
// check Storable first.
QString Quote(const QString &text)
{
    QString out;
    out.reserve(text.size() + 2);
    out.append(QLatin1Char('"'));
    for (QChar c : text) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('"')) out.append(QLatin1Char('\\'));
        out.append(c);
    }
    out.append(QLatin1Char('"'));
    return out;
}

// A line break would split the value over two lines, and a NUL would make Load treat the whole
// file as damaged from then on. Empty text is fine.
bool Storable(const QString &text)
{
    for (QChar c : text) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c.unicode() == 0) return false;
    }
    return true;
}

std::optional<std::int32_t> ParseDword(const QString &digits)
{
    // Eight hex digits are exactly 32 bits, so the shifts below cannot lose any.
    if (digits.isEmpty() || digits.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    for (QChar c : digits) {
        const char16_t u = c.unicode();
        std::uint32_t d = 0;
        if (u >= u'0' && u <= u'9') d = u - u'0';
        else if (u >= u'a' && u <= u'f') d = u - u'a' + 10;
        else if (u >= u'A' && u <= u'F') d = u - u'A' + 10;
        else return std::nullopt;
        v = (v << 4) | d;
    }
    // The bit pattern is kept, so ffffffff reads as -1, matching what DwordText writes for it.
    return static_cast<std::int32_t>(v);
}

// Going through the unsigned type avoids a minus sign: 1 gives dword:00000001 and -1 gives
// dword:ffffffff.
QString DwordText(std::int32_t value)
{
    return QStringLiteral("dword:")
        + QString::number(static_cast<std::uint32_t>(value), 16).rightJustified(8, QLatin1Char('0'));
}

// Parses one value line (and the continuation lines of a hex value). False when it is damaged.
bool ParseValue(Document &doc, qsizetype &index)
{
    const QString line = doc.lines.at(index).trimmed();
    Value v;
    // Parse calls this only once a section exists, so the index is never -1 here.
    v.section = static_cast<qsizetype>(doc.sections.size()) - 1;
    v.firstLine = index;
    qsizetype pos = 0;
    if (line.startsWith(QLatin1Char('@'))) {
        pos = 1; // the key's default value has no name
    } else {
        const auto name = ParseQuoted(line, pos);
        if (!name) return false;
        v.name = *name;
    }
    if (pos >= line.size() || line.at(pos) != QLatin1Char('=')) return false;
    ++pos;
    const QString data = line.mid(pos);
    if (data.startsWith(QLatin1Char('"'))) {
        qsizetype p = 0;
        const auto text = ParseQuoted(data, p);
        // Only blanks may follow the closing quote; other trailing text makes the line damaged.
        if (!text || !data.mid(p).trimmed().isEmpty()) return false;
        v.type = RegistryStore::ValueType::String;
        v.text = *text;
    } else if (data.startsWith(QLatin1String("dword:"), Qt::CaseInsensitive)) {
        const auto number = ParseDword(data.mid(6).trimmed());
        if (!number) return false;
        v.type = RegistryStore::ValueType::Integer;
        v.number = *number;
    } else if (data.startsWith(QLatin1String("hex"), Qt::CaseInsensitive)) {
        // Binary and other typed data are kept as they are; a trailing backslash continues them.
        while (doc.lines.at(index).trimmed().endsWith(QLatin1Char('\\')) && index + 1 < doc.lines.size())
            ++index;
        v.lineCount = index - v.firstLine + 1;
    } else if (data.trimmed() != QLatin1String("-")) {
        return false;
    }
    doc.values.push_back(v);
    return true;
}

Document Parse(QStringList lines)
{
    Document doc;
    bool blank = true;
    for (const QString &l : lines) {
        if (!l.trimmed().isEmpty()) blank = false;
    }
    // The returned document has no lines either, so a file of blank lines is started anew by
    // AppendSection, header included.
    if (blank) return doc; // an empty file holds nothing to keep
    // Prepared before the lines are moved away. Returning it on failure drops the sections and
    // values gathered so far, so lookups in a damaged file find nothing rather than half the
    // content.
    Document damaged;
    damaged.damaged = true;
    damaged.lines = lines;
    doc.lines = std::move(lines);
    if (doc.lines.first().trimmed() != kHeader) return damaged;
    for (qsizetype i = 1; i < doc.lines.size(); ++i) {
        const QString line = doc.lines.at(i).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';'))) continue;
        if (line.startsWith(QLatin1Char('['))) {
            if (!line.endsWith(QLatin1Char(']'))) return damaged;
            const QString name = line.mid(1, line.size() - 2);
            Section s;
            s.header = i;
            s.end = i + 1;
            // The character after the hive name must be a backslash or the end, otherwise a longer
            // name with the same beginning would match.
            if (name.startsWith(kHive, Qt::CaseInsensitive)
                && (name.size() == kHive.size() || name.at(kHive.size()) == QLatin1Char('\\'))) {
                if (const auto key = NormalizeKey(name.mid(kHive.size()))) {
                    s.ours = true;
                    s.key = *key;
                }
            }
            // Sections that are not ours are recorded too, so that values below them get their own
            // section index and are not taken for values of the key above.
            doc.sections.push_back(s);
            continue;
        }
        if (doc.sections.empty()) return damaged;
        if (!line.startsWith(QLatin1Char('"')) && !line.startsWith(QLatin1Char('@'))) return damaged;
        if (!ParseValue(doc, i)) return damaged;
        // Blank lines and comments skip this step, so `end` stays just behind the last value and
        // new values go in ahead of any trailing blanks or comments.
        doc.sections.back().end = i + 1;
    }
    return doc;
}

Document Load(const QString &fileName)
{
    QFile file(fileName);
    if (!file.exists()) return Document{};
    Document broken;
    broken.damaged = true;
    if (!file.open(QIODevice::ReadOnly)) return broken;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return broken;
    if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
    // Stateless makes a sequence cut off at the end of the file count as an error instead of being
    // held for a further call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoding happens in the conversion to QString, so hasError below means something only
    // after this line; `auto` here would put the check too early.
    QString text = decoder.decode(bytes);
    // Bytes that are not UTF-8 would not survive a rewrite: such a file is left alone.
    if (decoder.hasError() || text.contains(QChar(0))) return broken;
    QStringList lines = text.split(QLatin1Char('\n'));
    // A final line end yields an empty last element. Save adds one line end itself, so keeping the
    // element would grow the file by a blank line at each write.
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    for (QString &l : lines) {
        if (l.endsWith(QLatin1Char('\r'))) l.chop(1);
    }
    return Parse(std::move(lines));
}

bool KeyIn(const Document &doc, const QString &key)
{
    // The added backslash limits the match to whole parts: Software is found through
    // Software\Kelvara, but Soft is not.
    const QString prefix = key + QLatin1Char('\\');
    for (const Section &s : doc.sections) {
        if (!s.ours) continue;
        // A key that holds subkeys exists even when it has no line of its own.
        if (SameName(s.key, key) || s.key.startsWith(prefix, Qt::CaseInsensitive)) return true;
    }
    return false;
}

// The pointer leads into `doc.values`, so it is valid only while that document lives and its
// values are not added to. Null when nothing matches.
const Value *FindValue(const Document &doc, const QString &key, const QString &name)
{
    const Value *found = nullptr; // a name given twice: the later one counts, as on import
    for (const Value &v : doc.values) {
        const Section &s = doc.sections.at(static_cast<std::size_t>(v.section));
        if (s.ours && SameName(s.key, key) && SameName(v.name, name)) found = &v;
    }
    return found;
}

// On an empty document this gives the header line, a blank line and the key line, so `header` is 2
// and `end` is 3. Adding to `sections` can move them, so pointers taken earlier must not be used
// afterwards.
void AppendSection(Document &doc, const QString &key)
{
    if (doc.lines.isEmpty()) doc.lines << kHeader;
    if (!doc.lines.last().trimmed().isEmpty()) doc.lines << QString();
    doc.lines << QLatin1Char('[') + kHive + QLatin1Char('\\') + key + QLatin1Char(']');
    Section s;
    s.ours = true;
    s.key = key;
    s.header = doc.lines.size() - 1;
    s.end = doc.lines.size();
    doc.sections.push_back(s);
}

bool Save(const QString &fileName, const Document &doc)
{
    // QSaveFile writes to a temporary file and replaces the target only in commit, so the failure
    // returns leave the old file as it was.
    QSaveFile out(fileName);
    if (!out.open(QIODevice::WriteOnly)) return false;
    const QByteArray bytes = (doc.lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
    if (out.write(bytes) != bytes.size()) {
        out.cancelWriting();
        return false;
    }
    return out.commit();
}

// Re-reads the file under the lock, lets `change` edit it, and replaces the file.
template <typename Change>
bool Update(const QString &fileName, Change change)
{
    // The folder must exist before the lock file can be created in it.
    if (!QDir().mkpath(QFileInfo(fileName).absolutePath())) return false;
    QLockFile lock(fileName + QStringLiteral(".lock"));
    if (!lock.tryLock(kLockWaitMs)) return false;
    // Loading has to come after the lock is held: a document read earlier could lack another
    // program's write, and saving it would undo that write. The lock is released when `lock` goes
    // out of scope, after Save has finished.
    Document doc = Load(fileName);
    if (doc.damaged) return false;
    if (!change(doc)) return false;
    return Save(fileName, doc);
}

} // namespace

QString UserConfigDirectory()
{
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    QString dir = (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) ? xdg : QDir::homePath() + QStringLiteral("/.config");
    dir = QDir::cleanPath(dir);
    if (dir.size() > 1 && dir.endsWith(QLatin1Char('/'))) dir.chop(1);
    return dir;
}

QString RegistryStore::DefaultFileName()
{
    return UserConfigDirectory() + QStringLiteral("/tarnwick/registry.reg");
}

RegistryStore::RegistryStore(QString fileName) : file_(std::move(fileName)) {}

QString RegistryStore::FileName() const { return file_; }

bool RegistryStore::OpenKey(const QString &key, bool canCreate)
{
    // Cleared first, so a failed open leaves no key open and later writes fail instead of landing
    // in the previous key.
    key_.clear();
    const auto norm = NormalizeKey(key);
    if (!norm) return false;
    const Document doc = Load(file_);
    if (doc.damaged) return false;
    if (!KeyIn(doc, *norm)) {
        if (!canCreate) return false;
        const bool created = Update(file_, [&](Document &d) {
            // Checked again because another program may have added the key between the unlocked
            // Load above and this one under the lock.
            if (!KeyIn(d, *norm)) AppendSection(d, *norm);
            return true;
        });
        if (!created) return false;
    }
    key_ = *norm;
    return true;
}

void RegistryStore::CloseKey() { key_.clear(); }

// An empty `key_` can stand for "none open" because NormalizeKey never returns an empty name.
bool RegistryStore::HasCurrentKey() const { return !key_.isEmpty(); }

bool RegistryStore::KeyExists(const QString &key) const
{
    const auto norm = NormalizeKey(key);
    return norm && KeyIn(Load(file_), *norm);
}

// None covers three cases: no open key, no such value, and a damaged file, whose document holds no
// values.
RegistryStore::ValueType RegistryStore::GetValueType(const QString &name) const
{
    if (key_.isEmpty()) return ValueType::None;
    const Document doc = Load(file_);
    const Value *v = FindValue(doc, key_, name);
    return v ? v->type : ValueType::None;
}

std::optional<QString> RegistryStore::ReadString(const QString &name) const
{
    if (key_.isEmpty()) return std::nullopt;
    const Document doc = Load(file_);
    const Value *v = FindValue(doc, key_, name);
    if (!v || v->type != ValueType::String) return std::nullopt;
    return v->text;
}

std::optional<std::int32_t> RegistryStore::ReadInteger(const QString &name) const
{
    if (key_.isEmpty()) return std::nullopt;
    const Document doc = Load(file_);
    const Value *v = FindValue(doc, key_, name);
    if (!v || v->type != ValueType::Integer) return std::nullopt;
    return v->number;
}

namespace {
// `data` is the finished text after the equals sign, already quoted or in dword form; only the
// name is checked here. An empty name addresses the key's default value, written as @.
bool WriteValue(const QString &file, const QString &key, const QString &name, const QString &data)
{
    if (key.isEmpty() || !Storable(name)) return false;
    const auto lineFor = [&data](const QString &n) {
        return (n.isEmpty() ? QStringLiteral("@") : Quote(n)) + QLatin1Char('=') + data;
    };
    return Update(file, [&](Document &doc) {
        if (const Value *v = FindValue(doc, key, name)) {
            doc.lines.replace(v->firstLine, lineFor(v->name)); // the name keeps its stored case
            // Drops the continuation lines of a former hex value: a count of 3 removes two lines,
            // a count of 1 removes none. Left in place, they would no longer parse and the file
            // would count as damaged.
            doc.lines.remove(v->firstLine + 1, v->lineCount - 1);
            return true;
        }
        const Section *target = nullptr; // the key's last section, as an import would merge them
        for (const Section &s : doc.sections) {
            if (s.ours && SameName(s.key, key)) target = &s;
        }
        if (!target) {
            if (!KeyIn(doc, key)) return false; // removed by someone else since it was opened
            AppendSection(doc, key); // a parent known only through its subkeys gets its own line
            target = &doc.sections.back();
        }
        // With the key line at 2 and one value at 3, `end` is 4, so the new line lands directly
        // below that value.
        doc.lines.insert(target->end, lineFor(name));
        return true;
    });
}
} // namespace

bool RegistryStore::WriteString(const QString &name, const QString &value)
{
    // Tested on the raw value, since Quote escapes only backslashes and quotes.
    if (!Storable(value)) return false;
    return WriteValue(file_, key_, name, Quote(value));
}

bool RegistryStore::WriteInteger(const QString &name, std::int32_t value)
{
    return WriteValue(file_, key_, name, DwordText(value));
}

bool RegistryStore::IsDamaged() const { return Load(file_).damaged; }

} // namespace tarnwick
