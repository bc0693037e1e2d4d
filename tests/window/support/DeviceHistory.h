// A usage history with devices in it, as the monitor writes it: each hour's totals and, beside
// them, what each device was given of them (the rest is the unattributed row); and a tarnwick.ini
// whose [Devices] looks up no name outside the test (no reverse DNS, no lease files, no OUI table).
#pragma once

#include "monitor/devices/DeviceStore.h"
#include "monitor/history/HistoryStore.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tarnwick::test {

struct DeviceUse {
    QString Key;
    std::int64_t Down = 0;
    std::int64_t Up = 0;
    QStringList Addresses;
};

inline std::int64_t MinuteOfDate(const QDate &d) { return QDate(1970, 1, 1).daysTo(d) * 1440; }

class DeviceHistory {
public:
    explicit DeviceHistory(const QString &path)
        : totals_(std::make_unique<HistoryStore>(path, true)), devices_(std::make_unique<DeviceStore>(path, true))
    {
        if (!totals_->Ok()) throw std::runtime_error(totals_->Error().toStdString());
        if (!devices_->Ok()) throw std::runtime_error(devices_->Error().toStdString());
    }

    // One minute of the hour `hour` of `day`: the devices' bytes, and `restDown`/`restUp` more
    // in the totals that no device was given.
    void Add(const QDate &day, int hour, const std::vector<DeviceUse> &uses, std::int64_t restDown = 0,
             std::int64_t restUp = 0)
    {
        const std::int64_t minute = MinuteOfDate(day) + hour * 60;
        HistoryRow total;
        total.Start = total.Last = minute;
        total.Down = restDown;
        total.Up = restUp;
        total.Seconds = 60;
        std::vector<DeviceMinute> minutes;
        std::vector<DeviceSeen> seen;
        for (const DeviceUse &u : uses) {
            total.Down += u.Down;
            total.Up += u.Up;
            minutes.push_back({u.Key, minute, u.Down, u.Up});
            seen.push_back({u.Key, minute, minute, u.Addresses});
        }
        total.Bucket = total.Down;
        if (!totals_->Write({total})) throw std::runtime_error(totals_->Error().toStdString());
        if (!devices_->Write(minutes, seen)) throw std::runtime_error(devices_->Error().toStdString());
    }

private:
    std::unique_ptr<HistoryStore> totals_;
    std::unique_ptr<DeviceStore> devices_;
};

// tarnwick.ini in `folder` with [Devices]: the given "MAC = name" lines, and every outside source
// of names pointed at nothing.
inline void WriteDevicesIni(const QString &folder, const QStringList &names = {})
{
    QFile ini(QDir(folder).filePath(QStringLiteral("tarnwick.ini")));
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write tarnwick.ini");
    const QString none = QDir(folder).filePath(QStringLiteral("none"));
    QString text = QStringLiteral("[Devices]\nreversedns=0\ndnsmasqleases=%1\ndhcpdleases=%1\nnetworkdleases=%1\noui=%1\n").arg(none);
    for (const QString &line : names) text += line + QLatin1Char('\n');
    ini.write(text.toUtf8());
}

} // namespace tarnwick::test
