// A small INI file: sections and keys matched without regard to case, values replaced in place,
// other lines kept. Every write reaches the disk before it returns, through a temporary file
// that is renamed over the old one, so a crash never leaves a half-written file.
#pragma once

#include <QString>
#include <QStringList>
#include <stdexcept>

namespace tarnwick {

// Raised when a write is refused; what() is "Unable to write to <full path>".
class IniWriteError : public std::runtime_error {
public:
    explicit IniWriteError(const QString &path);
    QString Path;
};

class IniFile {
public:
    explicit IniFile(QString path); // reads the file if it exists; a missing file is empty
    QString FileName() const;

    QString ReadString(const QString &section, const QString &key, const QString &def) const;
    // Integers in decimal; a value that does not parse gives the default.
    std::int32_t ReadInteger(const QString &section, const QString &key, std::int32_t def) const;
    // Flags: any integer other than 0 is true; a value that does not parse gives the default.
    bool ReadBool(const QString &section, const QString &key, bool def) const;
    bool ValueExists(const QString &section, const QString &key) const;

    // Each write replaces the key's value in place (or appends the key, or the section and the
    // key), then writes the whole file atomically. Throws IniWriteError when refused.
    void WriteString(const QString &section, const QString &key, const QString &value);
    void WriteInteger(const QString &section, const QString &key, std::int32_t value);
    void WriteBool(const QString &section, const QString &key, bool value);

private:
    QString path_;
    QStringList lines_;
};

} // namespace tarnwick
