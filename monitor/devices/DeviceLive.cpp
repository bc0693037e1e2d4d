#include "monitor/devices/DeviceLive.h"

#include "monitor/core/Core.h"
#include "monitor/devices/DeviceStore.h"
#include "monitor/accounting/AllowanceMeter.h"
#include "monitor/history/HistoryStore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <set>

namespace tarnwick {

namespace {

constexpr int kAddressesKept = kStoredAddresses;

std::int64_t FirstMinuteOfDay(const QDate &day)
{
    return QDate(1970, 1, 1).daysTo(day) * 1440;
}

std::int64_t PerSecond(std::int64_t bytes, double interval)
{
    if (interval <= 0 || bytes <= 0) return 0;
    return static_cast<std::int64_t>(std::llround(double(bytes) / interval));
}

} // namespace

DeviceLive::DeviceLive(std::mutex &lock, DeviceTable &table) : lock_(lock), table_(table)
{
    counts_.reserve(64);
}

void DeviceLive::SetRecorder(DeviceRecorder *recorder)
{
    // The minute in progress was counted before the history listened: its totals' row holds
    // only the seconds since, so its devices' bytes so far are left out of the file.
    std::vector<DeviceMinute> minutes;
    std::vector<DeviceSeen> seen;
    booking_.Take(minutes, seen);
    if (recorder_) recorder_->Write(std::move(minutes), std::move(seen));
    recorder_ = recorder;
}

void DeviceLive::NoteAddresses(Figures &f, const QStringList &addresses)
{
    for (const QString &a : addresses) {
        f.Addresses.removeAll(a);
        f.Addresses << a;
    }
    while (f.Addresses.size() > kAddressesKept) f.Addresses.removeFirst();
}

void DeviceLive::Seed(DeviceStore &store, double now, const AllowancePlan &plan)
{
    day_ = DayOfDateTime(now);
    cycleStart_ = CycleStartDate(day_, plan.BillingDay);
    const std::int64_t today = FirstMinuteOfDay(day_);
    for (const DeviceUsage &u : store.Usage(today, today + 1440)) {
        const auto key = DeviceKey::Parse(u.Key);
        if (!key) continue;
        Figures &f = devices_[*key];
        f.DayDown += u.Down;
        f.DayUp += u.Up;
        NoteAddresses(f, u.Addresses);
    }
    if (plan.Kind != PlanKind::MonthlyAllowance) return;
    // The cycle's hours as the allowance meter counts the totals' thinned hours; its days before
    // the oldest hour row the file still holds, likewise.
    const std::int64_t from = FirstMinuteOfDay(cycleStart_);
    const std::vector<DeviceMinute> hours = store.Rows(HistoryGrain::Hour, from, std::numeric_limits<std::int64_t>::max());
    const std::int64_t hoursFrom = hours.empty() ? std::numeric_limits<std::int64_t>::max()
                                                 : PeriodStart(hours.front().Minute, HistoryGrain::Day);
    const auto add = [&](const std::vector<DeviceMinute> &rows, std::int32_t length) {
        for (const DeviceMinute &m : rows)
            if (const auto key = DeviceKey::Parse(m.Key))
                devices_[*key].Cycle += AllowanceCountedBytes(plan, UsageMinute{m.Minute, m.Down, m.Up, length});
    };
    add(store.Rows(HistoryGrain::Day, from, hoursFrom), 1440);
    add(hours, 60);
}

void DeviceLive::Roll(double now, const AllowancePlan &plan)
{
    const QDate day = DayOfDateTime(now);
    if (day == day_) return;
    const QDate cycle = CycleStartDate(day, plan.BillingDay);
    const bool first = !day_.isValid();
    for (auto &[key, f] : devices_) {
        if (!first) f.DayDown = f.DayUp = 0;
        if (!first && cycle != cycleStart_) f.Cycle = 0;
    }
    day_ = day;
    cycleStart_ = cycle;
}

void DeviceLive::Add(const TickResult &r, const AllowancePlan &plan)
{
    counts_.clear();
    {
        std::lock_guard lock(lock_);
        table_.Take(counts_);
    }
    Roll(r.Now, plan);
    const std::int64_t minute = MinuteOfDateTime(r.Now);
    std::vector<DeviceMinute> minutes;
    std::vector<DeviceSeen> seen;
    booking_.Add(minute, std::max<std::int64_t>(0, r.Frames.TickDownBytes), std::max<std::int64_t>(0, r.Frames.TickUpBytes), counts_, minutes, seen);
    if (recorder_ && (!minutes.empty() || !seen.empty())) recorder_->Write(std::move(minutes), std::move(seen));
    // What the devices did: rates and the run's figures, as the capture saw it.
    for (const DeviceCounts &c : counts_) {
        Figures &f = devices_[c.Key];
        f.Seen = true;
        f.IntervalDown += c.Down;
        f.IntervalUp += c.Up;
        f.RunDown += c.Down;
        f.RunUp += c.Up;
        if (!c.NewAddresses.isEmpty()) NoteAddresses(f, c.NewAddresses);
    }
    // What was booked to them: the day and the cycle, as the history holds them.
    const bool allowance = plan.Kind == PlanKind::MonthlyAllowance;
    for (const DeviceCounts &b : booking_.Booked()) {
        Figures &f = devices_[b.Key];
        f.Seen = true;
        f.DayDown += b.Down;
        f.DayUp += b.Up;
        if (allowance) f.Cycle += AllowanceCountedBytes(plan, UsageMinute{minute, b.Down, b.Up, 1});
    }
}

LiveDevices DeviceLive::Build(double unixTime, double interval, bool allowance,
                              const std::function<QString(const QString &, const QStringList &)> &name)
{
    LiveDevices out;
    out.UnixTime = unixTime;
    out.Interval = interval;
    for (auto &[key, f] : devices_) {
        if (!f.Seen) continue;
        LiveDevice d;
        d.Key = key.Text();
        if (key.Kind == DeviceKind::Mac) d.Mac = d.Key;
        d.Addresses = f.Addresses;
        d.Name = name ? name(d.Key, d.Addresses) : d.Key;
        d.DownRate = PerSecond(f.IntervalDown, interval);
        d.UpRate = PerSecond(f.IntervalUp, interval);
        d.RunDown = f.RunDown;
        d.RunUp = f.RunUp;
        d.DayDown = std::max<std::int64_t>(0, f.DayDown);
        d.DayUp = std::max<std::int64_t>(0, f.DayUp);
        d.CycleCounted = allowance ? std::max<std::int64_t>(0, f.Cycle) : 0;
        f.IntervalDown = f.IntervalUp = 0;
        out.Devices.push_back(std::move(d));
    }
    std::sort(out.Devices.begin(), out.Devices.end(), [](const LiveDevice &a, const LiveDevice &b) {
        const std::int64_t ra = a.DownRate + a.UpRate, rb = b.DownRate + b.UpRate;
        if (ra != rb) return ra > rb;
        const std::int64_t da = a.DayDown + a.DayUp, db = b.DayDown + b.DayUp;
        if (da != db) return da > db;
        return a.Key < b.Key;
    });
    return out;
}

std::vector<std::pair<QString, QStringList>> DeviceLive::Known() const
{
    std::vector<std::pair<QString, QStringList>> out;
    for (const auto &[key, f] : devices_)
        if (f.Seen && key.Kind != DeviceKind::Other && key.Kind != DeviceKind::Unattributed) out.emplace_back(key.Text(), f.Addresses);
    return out;
}

void DeviceLive::Finish()
{
    std::vector<DeviceMinute> minutes;
    std::vector<DeviceSeen> seen;
    booking_.Take(minutes, seen);
    if (recorder_) recorder_->Write(std::move(minutes), std::move(seen));
}

// ---- Names -------------------------------------------------------------------------------------

namespace {

QByteArray ReadFileText(const QString &path)
{
    QFile f(path);
    if (path.isEmpty() || !f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

} // namespace

DeviceNamer::DeviceNamer(QString settingsFolder) : folder_(std::move(settingsFolder))
{
    thread_ = std::thread([this] { Loop(); });
}

DeviceNamer::~DeviceNamer()
{
    {
        std::lock_guard lock(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DeviceNamer::Want(const std::vector<std::pair<QString, QStringList>> &devices)
{
    bool fresh = false;
    {
        std::lock_guard lock(lock_);
        for (const auto &d : devices) fresh = fresh || !names_.count(d.first);
        wanted_ = devices;
        ++wantedRound_;
        poke_ = poke_ || fresh;
    }
    if (fresh) wake_.notify_all();
}

QString DeviceNamer::Name(const QString &key) const
{
    std::lock_guard lock(lock_);
    const auto it = names_.find(key);
    return it == names_.end() ? QString() : it->second;
}

void DeviceNamer::Refresh()
{
    {
        std::lock_guard lock(lock_);
        force_ = poke_ = true;
    }
    wake_.notify_all();
}

bool DeviceNamer::WaitNamed(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(lock_);
    return named_.wait_for(lock, timeout, [this] { return namedRound_ >= wantedRound_; });
}

void DeviceNamer::Loop()
{
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    DevicesSettings settings;
    std::unique_ptr<DeviceNames> names; // refers to `settings`
    std::optional<std::pair<qint64, qint64>> stamp;
    Clock::time_point leasesRead;
    std::map<QString, QString> vendors;
    std::set<QString> vendorsAsked;
    std::map<QString, std::pair<QString, Clock::time_point>> reverse; // address -> name, when asked
    for (;;) {
        std::unique_lock lock(lock_);
        wake_.wait_for(lock, 5s, [this] { return stop_ || poke_; });
        if (stop_) return;
        poke_ = false;
        const bool force = force_;
        force_ = false;
        const std::vector<std::pair<QString, QStringList>> wanted = wanted_;
        const long long round = wantedRound_;
        lock.unlock();

        const QString folder = folder_.isEmpty() ? SettingsDirectory() : folder_;
        const QFileInfo ini(QDir(folder).filePath(QStringLiteral("tarnwick.ini")));
        const std::pair<qint64, qint64> now{ini.exists() ? ini.lastModified().toMSecsSinceEpoch() : -1, ini.exists() ? ini.size() : -1};
        const Clock::time_point t = Clock::now();
        if (force || !names || stamp != now || t - leasesRead >= 60s) {
            names.reset();
            settings = ReadDevicesSettings(folder);
            names = std::make_unique<DeviceNames>(settings);
            stamp = now;
            leasesRead = t;
        }
        QStringList prefixes;
        for (const auto &[key, addresses] : wanted)
            if (key.size() == 17 && vendorsAsked.insert(key.left(8)).second) prefixes << key.left(8);
        if (!prefixes.isEmpty()) {
            const std::map<QString, QString> found = ReadOuiVendors(ReadFileText(settings.Oui), prefixes);
            vendors.insert(found.begin(), found.end());
        }
        if (settings.ReverseDns) {
            QStringList ask;
            const LeaseNames &leases = names->Leases();
            for (const auto &[key, addresses] : wanted) {
                if (settings.Names.count(key) || leases.ByMac.count(key)) continue;
                QStringList all = addresses;
                if (!CanonicalMac(key)) all << key;
                if (all.isEmpty()) continue;
                if (std::any_of(all.begin(), all.end(), [&](const QString &a) { return leases.ByAddress.count(a) > 0; })) continue;
                const QString &latest = all.last();
                const auto it = reverse.find(latest);
                if ((it == reverse.end() || t - it->second.second >= 1h) && !ask.contains(latest)) ask << latest;
            }
            if (!ask.isEmpty()) {
                const std::map<QString, QString> got = ReverseNames(ask, 1500ms);
                for (const QString &a : ask) {
                    const auto g = got.find(a);
                    reverse[a] = {g == got.end() ? QString() : g->second, t};
                }
            }
            std::map<QString, QString> known;
            for (const auto &[address, entry] : reverse)
                if (!entry.first.isEmpty()) known[address] = entry.first;
            names->SetReverse(std::move(known));
        } else {
            names->SetReverse({});
        }
        std::map<QString, QString> result;
        for (const auto &[key, addresses] : wanted) {
            QString n = names->Name(key, addresses);
            if (n == key && key.size() == 17)
                if (const auto v = vendors.find(key.left(8)); v != vendors.end()) n = v->second;
            result[key] = n;
        }
        lock.lock();
        for (auto &[key, n] : result) names_[key] = std::move(n);
        namedRound_ = std::max(namedRound_, round);
        lock.unlock();
        named_.notify_all();
    }
}

} // namespace tarnwick
