// Fuzzes the INI reader: any bytes parse; lookups of the names the input itself holds never fail;
// a value set in memory reads back exactly after a save-and-reparse round trip, and leaves every
// other lookup as it was.
#include "platform/IniFile.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tarnwick;

namespace {

// A non-empty name or value of letters and digits from the tail of the input.
QString Plain(const std::uint8_t *data, std::size_t size, std::size_t from, std::size_t n)
{
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString out;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = from + i < size ? data[from + i] : static_cast<std::uint8_t>(i);
        out += QLatin1Char(kAlphabet[b % (sizeof kAlphabet - 1)]);
    }
    return out;
}

// Blanks and control characters, as the reader trims them.
QString Trim(const QString &t)
{
    qsizetype b = 0;
    qsizetype e = t.size();
    while (b < e && t.at(b).unicode() <= 0x20) ++b;
    while (e > b && t.at(e - 1).unicode() <= 0x20) --e;
    return t.mid(b, e - b);
}

void Check(bool ok)
{
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 65536) return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    IniFile ini = IniFile::FromBytes(QStringLiteral("/nonexistent/fuzz.ini"), bytes);

    // Names taken from the input's own lines, plus a few of the program's.
    QList<QPair<QString, QString>> names = {{QStringLiteral("System"), QStringLiteral("fapbytes")},
                                            {QStringLiteral("General"), QStringLiteral("PlansCount")}};
    QString section = QStringLiteral("System");
    int lines = 0;
    for (const QByteArray &raw : bytes.split('\n')) {
        if (++lines > 32) break;
        const QString line = Trim(QString::fromUtf8(raw));
        if (line.startsWith(QLatin1Char('['))) {
            section = line.mid(1, line.indexOf(QLatin1Char(']')) - 1);
        } else if (line.indexOf(QLatin1Char('=')) > 0) {
            names.append({section, line.left(line.indexOf(QLatin1Char('=')))});
        }
    }
    QList<QString> before;
    for (const auto &[s, k] : names) {
        before.append(ini.ReadString(s, k, QStringLiteral("\x01")));
        (void)ini.ReadInteger(s, k, 0);
        (void)ini.ReadBool(s, k, true);
        (void)ini.ValueExists(s, k);
    }

    const QString setSection = size % 3 == 0 && !names.isEmpty() ? names.back().first : Plain(data, size, size / 2, 4);
    const QString setKey = Plain(data, size, size / 3, 1 + size % 5);
    const QString value = Plain(data, size, 0, size % 17);
    ini.SetString(setSection, setKey, value);

    const IniFile again = IniFile::FromBytes(QStringLiteral("/nonexistent/fuzz.ini"), ini.ToBytes());
    if (!Trim(setSection).isEmpty() && !setSection.contains(QLatin1Char(']')))
        Check(again.ReadString(setSection, setKey, QStringLiteral("\x01")) == value);
    for (qsizetype i = 0; i < names.size(); ++i) {
        const auto &[s, k] = names[i];
        if (Trim(s).compare(Trim(setSection), Qt::CaseInsensitive) == 0
            && Trim(k).compare(setKey, Qt::CaseInsensitive) == 0)
            continue;
        Check(again.ReadString(s, k, QStringLiteral("\x01")) == before[i]);
    }
    return 0;
}
