// The per-user value store that stands in for the current user's registry hive: typed values
// ("path" as text, "autostart" as a 32-bit integer) under keys of HKEY_CURRENT_USER, kept in one
// file in the registry export text format and shared by Tarnwick and Tarnlaunch.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace tarnwick {

// $XDG_CONFIG_HOME, or ~/.config when the variable is unset, empty or not an absolute path.
// Never ends with "/".
QString UserConfigDirectory();

// The store's file is a REGEDIT4 export:
//
//   REGEDIT4
//
//   [HKEY_CURRENT_USER\Software\Kelvara\Tarnwick]
//   "path"="/opt/tarnwick/tarnwick"
//   "autostart"=dword:00000001
//
// Strings are quoted with backslash and quote escaped; integers are "dword:" and hex digits.
// Key and value names match without regard to case, and "Software\Kelvara\Tarnwick\" is the same
// key as "Software\Kelvara\Tarnwick". Everything the store does not itself change (other keys,
// comments, values of other types, other hives) is kept as it is.
//
// Every operation reports failure by its return value; none throws. Reads go to the file each
// time, so two programs see each other's writes. Each write re-reads the file under a lock file,
// changes the one line and replaces the file atomically (temporary file and rename), so a crash or
// a second writer never leaves a half-written or mixed file.
//
// A damaged file (no "REGEDIT4" first line, a line that is neither a key, a value, a comment nor
// blank, a value before any key, a string that does not end, a dword that is not 1 to 8 hex
// digits, or a file that cannot be read) reads as holding no keys and no values, and every write
// to it is refused: the store never replaces a file it cannot understand, so a hand-edited file
// with a slip, or one written by a newer program, is left for its owner to mend. An empty file,
// like a missing one, is simply empty.
class RegistryStore {
public:
    enum class ValueType { None, String, Integer, Other };

    static QString DefaultFileName(); // UserConfigDirectory() + "/tarnwick/registry.reg"
    explicit RegistryStore(QString fileName = DefaultFileName());
    QString FileName() const;

    // Opens a key under HKEY_CURRENT_USER. With canCreate a missing key is written to the file
    // (creating the file and its folder when needed). False when the key does not exist and could
    // not be created, when the name is empty or holds an empty part ("a\\b"), or the file is damaged.
    bool OpenKey(const QString &key, bool canCreate);
    void CloseKey();
    bool HasCurrentKey() const;
    bool KeyExists(const QString &key) const;

    // The reads and writes act on the open key; with no key open they fail.
    ValueType GetValueType(const QString &name) const;
    // Only a value stored as a string reads as a string, and only a dword as an integer:
    // "autostart"="1" is not an integer.
    std::optional<QString> ReadString(const QString &name) const;
    std::optional<std::int32_t> ReadInteger(const QString &name) const;
    // A string holding a line break or a NUL cannot be stored on one line and is refused.
    bool WriteString(const QString &name, const QString &value);
    bool WriteInteger(const QString &name, std::int32_t value);

    // True when the file exists and cannot be understood (see above).
    bool IsDamaged() const;

private:
    QString file_;
    QString key_; // the open key without leading or trailing backslashes; empty when none is open
};

} // namespace tarnwick
