/*
 * Two formatters without state: TopDeviceLines picks and orders the busy devices and lets
 * DeviceRateText word each line's rate.
 */
#include "monitor/window/DeviceRates.h"

#include <algorithm>

namespace tarnwick {

QString DeviceRateText(std::int64_t bytesPerSecond, const QLocale &locale)
{
    const double v = double(std::max<std::int64_t>(0, bytesPerSecond));
    const auto scaled = [&locale](double x, const char *unit) {
        // Three figures at most: 3.4, 34.5, 345.
        return locale.toString(x, 'f', x < 100.0 ? 1 : 0) + QLatin1Char(' ') + QLatin1String(unit);
    };
    // Never four digits: 1000 B/s is 1.0 KB/s, 999.5 KB/s is 1.0 MB/s.
    if (v < 1000.0) return locale.toString(qint64(v)) + QStringLiteral(" B/s");
    // The limit is 999.5 because scaled() prints no decimals from 100 up, so 999.5 KB/s would
    // round to a four-digit 1000.
    if (v / 1024.0 < 999.5) return scaled(v / 1024.0, "KB/s");
    return scaled(v / 1048576.0, "MB/s");
}

QStringList TopDeviceLines(const LiveDevices &devices, const QLocale &locale, int count, int nameChars)
{
    // The pointers refer into the caller's list, so sorting moves no device and the result must be
    // built before returning.
    std::vector<const LiveDevice *> busy;
    for (const LiveDevice &d : devices.Devices)
        if (d.Key != QLatin1String("unattributed") && d.DownRate + d.UpRate > 0) busy.push_back(&d);
    // The engine hands them busiest first already; a stable sort keeps its order among equals.
    std::stable_sort(busy.begin(), busy.end(), [](const LiveDevice *a, const LiveDevice *b) {
        return a->DownRate + a->UpRate > b->DownRate + b->UpRate;
    });
    QStringList lines;
    for (const LiveDevice *d : busy) {
        if (lines.size() >= count) break;
        QString name = d->Name.isEmpty() ? (d->Mac.isEmpty() ? d->Key : d->Mac) : d->Name;
        // Line breaks and runs of blanks become single blanks, which keeps one device on one line.
        name = name.simplified();
        // With nameChars 18, a name of 25 characters keeps its first 17 and gets the ellipsis as
        // the eighteenth.
        if (name.size() > nameChars) name = name.left(std::max(1, nameChars - 1)).trimmed() + QChar(0x2026);
        lines << name + QLatin1Char(' ') + DeviceRateText(d->DownRate + d->UpRate, locale);
    }
    return lines;
}

} // namespace tarnwick
