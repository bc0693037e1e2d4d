/*
 * Turns two ini sections into plain structs and back, trimming the texts in both directions so
 * that blanks around an address, token or path do not get through.
 */
#include "monitor/service/ServiceSettings.h"

#include "platform/IniFile.h"

#include <algorithm>

namespace tarnwick {

ServiceSettings ReadServiceSettings(const IniFile &ini)
{
    // The struct's own 20 serves as the default for devicemetrics, and the number read is clamped:
    // 1000 becomes 256 and -5 becomes 0.
    ServiceSettings s;
    s.Listen = ini.ReadString(QStringLiteral("Service"), QStringLiteral("listen"), QString()).trimmed();
    s.Token = ini.ReadString(QStringLiteral("Service"), QStringLiteral("token"), QString()).trimmed();
    s.Certificate = ini.ReadString(QStringLiteral("Service"), QStringLiteral("certificate"), QString()).trimmed();
    s.Key = ini.ReadString(QStringLiteral("Service"), QStringLiteral("key"), QString()).trimmed();
    // Each device shown is a time series the scraper keeps: the bound stays small.
    s.DeviceMetrics = std::clamp(ini.ReadInteger(QStringLiteral("Service"), QStringLiteral("devicemetrics"), s.DeviceMetrics), 0, 256);
    return s;
}

SourceSettings ReadSourceSettings(const IniFile &ini)
{
    SourceSettings s;
    s.Url = ini.ReadString(QStringLiteral("Source"), QStringLiteral("url"), QString()).trimmed();
    s.Token = ini.ReadString(QStringLiteral("Source"), QStringLiteral("token"), QString()).trimmed();
    return s;
}

void WriteSourceSettings(IniFile &ini, const SourceSettings &s)
{
    // An empty text is set like any other, so clearing Url replaces the old address instead of
    // leaving it in the section.
    ini.SetString(QStringLiteral("Source"), QStringLiteral("url"), s.Url.trimmed());
    ini.SetString(QStringLiteral("Source"), QStringLiteral("token"), s.Token.trimmed());
    ini.Save();
}

} // namespace tarnwick
