// A small INI file: sections and keys matched without regard to case, values replaced in place,
// other lines kept byte for byte (their line ends, and bytes that are not UTF-8). Lines may end
// in LF, CR LF or CR alone. Every write reaches the disk before it returns, through a temporary
// file that is renamed over the old one, so a crash never leaves a half-written file.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace tarnwick {

// Raised when a write is refused; what() is "Unable to write to <full path>".
class IniWriteError : public std::runtime_error {
public:
    explicit IniWriteError(const QString &path);
    QString Path;
};

// The standard integer parser: a decimal whole number with an optional sign, blanks and control
// characters around it allowed; anything else, or a value beyond 32 bits, gives nothing.
std::optional<std::int32_t> ParseWholeNumber(QStringView text);

class IniFile {
public:
    // Reads the file if it exists; a missing file is empty. A file that exists but cannot be read
    // reads as empty too, and refuses every write (IniWriteError) rather than lose its contents.
    explicit IniFile(QString path);
    QString FileName() const;

    QString ReadString(const QString &section, const QString &key, const QString &def) const;
    // Integers in decimal; a value that does not parse gives the default.
    std::int32_t ReadInteger(const QString &section, const QString &key, std::int32_t def) const;
    // Flags: any integer other than 0 is true; a value that does not parse gives the default.
    bool ReadBool(const QString &section, const QString &key, bool def) const;
    bool ValueExists(const QString &section, const QString &key) const;

    // Each write replaces the key's value in place (or appends the key, or the section and the
    // key), then writes the whole file atomically. Throws IniWriteError when refused.
    // Between BeginUpdate and EndUpdate the writes stay in memory, and EndUpdate saves them all
    // at once: many keys cost one file replacement, and a refusal leaves the old file whole.
    void WriteString(const QString &section, const QString &key, const QString &value);
    void WriteInteger(const QString &section, const QString &key, std::int32_t value);
    void WriteBool(const QString &section, const QString &key, bool value);
    void BeginUpdate();
    void EndUpdate(); // throws IniWriteError; the writes stay in memory either way

    // The same edit in memory only, and the atomic save that every Write does after it.
    // Line breaks in a value are written as blanks, so a value can never add lines.
    void SetString(const QString &section, const QString &key, const QString &value);
    // A path that is a symbolic link saves into the file it points to, which keeps its owner and
    // permissions; a link that points nowhere, or to a file of another user, is refused.
    void Save(); // throws IniWriteError
    // From the next save on, the file is readable by its owner only (as it is while it holds a
    // token): for files that hold household data. A later save by anyone keeps that mode.
    void SetPrivate() { private_ = true; }

    // The text as it would be saved, and an instance parsed from given bytes without touching
    // the disk (parser tests, fuzzing); `path` is where a later write would go.
    QByteArray ToBytes() const;
    static IniFile FromBytes(const QString &path, const QByteArray &bytes);

    // Removes the temporary files that saves of `path` interrupted by a kill left beside it
    // (".NAME.XXXXXX", the program's own, older than a minute so that a save in progress in
    // another process is never touched). Returns how many were removed.
    static int RemoveStaleTemporaries(const QString &path);

private:
    // One line as read: its bytes without the line end, the line end itself ("\n", "\r\n",
    // "\r", or nothing on a last line without one), and what the lookups compare.
    struct Line {
        QByteArray Bytes;
        QByteArray End;
        enum class Kind { Other, Section, Key } Kind = Kind::Other;
        QString Name; // case-folded section or key name
    };
    static Line MakeLine(QByteArray bytes, QByteArray end);
    struct Tag {};
    IniFile(Tag, QString path);
    void Parse(const QByteArray &bytes);
    // Index of the section line, or -1; the section's lines run up to the next section line.
    qsizetype FindSection(const QString &section) const;
    qsizetype SectionEnd(qsizetype sectionLine) const;
    // A key "token" with a value in any section: the file is then written for its owner only.
    bool HoldsSecret() const;
    // Index of the key's line within the section, or -1.
    qsizetype FindKey(qsizetype sectionLine, const QString &key) const;
    std::optional<QString> Lookup(const QString &section, const QString &key) const;

    QByteArray NewLineEnd() const;

    QString path_;
    QList<Line> lines_;
    bool deferred_ = false;
    bool private_ = false;
    // The file is there but could not be read: saving would replace it with only the keys
    // written since, so every save is refused instead.
    bool unreadable_ = false;
};

} // namespace tarnwick
