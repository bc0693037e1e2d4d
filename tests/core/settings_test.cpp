// The settings file: defaults, conversions and special readings on load, the acceptance writes
// in their exact order, the level save and its credit at the next start, refused writes, and the
// same figures under a decimal-comma locale.
#include "monitor/core/AllowancePlan.h"
#include "monitor/core/Core.h"
#include "monitor/core/Formats.h"
#include "monitor/core/Ipv6Settings.h"
#include "monitor/core/Settings.h"
#include "platform/IniFile.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSet>
#include <QTemporaryDir>
#include <QTime>
#include <cmath>
#include <algorithm>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

using namespace tarnwick;

namespace {

const QLocale kC = QLocale::c();
const QLocale kGerman(QLocale::German, QLocale::Germany);

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        dir_ = tmp_.path() + QLatin1Char('/');
        SetProgramDirectory(dir_);
    }
    void TearDown() override { SetProgramDirectory(QString()); }

    QString Path() const { return dir_ + QStringLiteral("tarnwick.ini"); }
    void Write(const QByteArray &text, const char *name = "tarnwick.ini") const
    {
        QFile f(dir_ + QString::fromLatin1(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    QByteArray Text() const
    {
        QFile f(Path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The keys of one section of the file, in file order.
    QStringList KeysOf(const char *section) const
    {
        QStringList keys;
        bool in = false;
        for (const QByteArray &line : Text().split('\n')) {
            if (line.startsWith('[')) {
                in = line == QByteArray("[") + section + "]";
                continue;
            }
            if (in && line.contains('=')) keys.append(QString::fromLatin1(line.left(line.indexOf('='))));
        }
        return keys;
    }

    QTemporaryDir tmp_;
    QString dir_;
};

double Clock(int h, int m = 0, int s = 0)
{
    return ToDateTimeValue(QDateTime(QDate(2024, 5, 1), QTime(h, m, s)));
}

TEST_F(SettingsFile, NoFileShowsEveryDefault)
{
    for (const QLocale &locale : {kC, kGerman}) {
        MonitorState state;
        state.CutOffMargin = 5;
        OptionsView view;
        LoadSettings(state, view, Clock(12), QString(), locale);
        const QString comma = locale == kGerman ? QStringLiteral(",") : QStringLiteral(".");
        EXPECT_EQ(view.Edit5, QStringLiteral("4"));
        EXPECT_EQ(view.Edit6, QStringLiteral("92") + comma + QStringLiteral("3999996185303"));
        EXPECT_EQ(view.Edit16, QStringLiteral("61") + comma + QStringLiteral("5999994277954"));
        EXPECT_EQ(view.Edit17, QStringLiteral("255"));
        EXPECT_EQ(view.Edit11, QStringLiteral("0"));
        // A new settings file scales the chart itself; a file without the key keeps it fixed.
        EXPECT_TRUE(state.AutoAxis);
        EXPECT_TRUE(view.CheckBox7);
        EXPECT_FALSE(view.FileFound);
        EXPECT_EQ(view.Edit13, QStringLiteral("10"));
        EXPECT_EQ(view.Edit14, QStringLiteral("64"));
        EXPECT_EQ(view.Edit15, QStringLiteral("32"));
        EXPECT_EQ(view.CSpinEdit1, 60);
        EXPECT_EQ(view.Edit12, DefaultPingHost());
        EXPECT_EQ(view.TrackBar1, 255);
        EXPECT_TRUE(view.RadioButton1);
        EXPECT_TRUE(view.CheckBox5);
        EXPECT_TRUE(view.CheckBox1);
        EXPECT_FALSE(view.CheckBox4);
        EXPECT_FALSE(view.CheckBox6);
        EXPECT_EQ(view.AdapterIndex, -1);
        EXPECT_EQ(view.PlanIndex, -1); // no catalogue: nothing to select
        EXPECT_TRUE(view.PlanNames.isEmpty());
        EXPECT_EQ(view.DateTimePicker1, 0.0);
        EXPECT_FALSE(view.LastUseKnown);

        EXPECT_EQ(state.CutOffMargin, 1000000);
        EXPECT_EQ(state.FapMax, 96888422);
        EXPECT_EQ(state.FapMaxOffPeak, 267386880);
        EXPECT_EQ(state.ThrottleLimit, 64592281);
        EXPECT_EQ(state.PingTimeout, 10000);
        EXPECT_EQ(state.PingHost, DefaultPingHost());
        EXPECT_TRUE(state.UseAll192);
        EXPECT_TRUE(state.LanIps.isEmpty());
    }
    EXPECT_FALSE(QFile::exists(Path())); // loading never writes
}

TEST_F(SettingsFile, SpecialReadings)
{
    Write("[system]\n"
          "FAPBYTES=-1\n"
          "faprecharge=abc\n"
          "fapmaxonp=1048576\n"
          "lanIPCount=2\n"
          "ignIPCount=2000000000\n"
          "ShowOptions=0\n"
          "use192=0\n"
          "CutOffMargin=5\n"
          "histlenght=30\n"
          "[LANIPS]\n"
          "IP0=10.0.0.5\n"
          "IP2=10.0.0.7\n"
          "[Tray]\n"
          "type=0\n"
          "[Ping]\n"
          "timeout=7999\n");
    MonitorState state;
    OptionsView view;
    LoadSettings(state, view, Clock(12), QString(), kC);
    EXPECT_FALSE(state.AutoAxis);           // an existing file without the key: fixed scale
    EXPECT_TRUE(view.FileFound);
    EXPECT_EQ(state.FapBytes, 0);           // -1 means 0
    EXPECT_EQ(state.FapRecharge, 4096);     // unparsable: default
    EXPECT_EQ(state.FapMax, 1048576);       // the on-peak limit in force
    EXPECT_EQ(view.Edit6, QStringLiteral("1"));
    EXPECT_EQ(state.LanIps, (QStringList{QStringLiteral("10.0.0.5"), QStringLiteral("no ip defined")}));
    EXPECT_EQ(state.IgnoredIps.size(), kMaxAddressEntries); // a damaged count is bounded
    EXPECT_EQ(state.IgnoredIps.front(), QStringLiteral("no ip defined"));
    EXPECT_FALSE(view.CheckBox1);
    EXPECT_FALSE(view.CheckBox5);
    EXPECT_FALSE(state.UseAll192);
    EXPECT_EQ(state.CutOffMargin, 1000000);
    EXPECT_EQ(view.CSpinEdit1, 30);
    EXPECT_FALSE(view.RadioButton1);
    EXPECT_EQ(view.Edit13, QStringLiteral("7")); // remainder dropped
}

// The first key of each step of the acceptance that writes, in order.
const struct {
    AcceptStep step;
    const char *section, *key;
} kRowKeys[] = {
    {AcceptStep::WriteAutoAxis, "System", "autoaxis"},
    {AcceptStep::WriteHistoryLength, "System", "histlenght"},
    {AcceptStep::OnTop, "System", "OnTop"},
    {AcceptStep::AutoStart, "System", "AutoStart"},
    {AcceptStep::UseOffPeak, "System", "useop"},
    {AcceptStep::Ping, "Ping", "url"},
    {AcceptStep::Opacity, "Alpha", "alpha"},
    {AcceptStep::StartMinimized, "System", "sm"},
    {AcceptStep::UseAll192, "System", "use192"},
    {AcceptStep::PlanFigures, "System", "tsht"},
    {AcceptStep::AddressLists, "System", "lanIPCount"},
    {AcceptStep::WindowChoices, "System", "ShowOptions"},
    {AcceptStep::OffPeakTimes, "System", "opst"},
};

// Every step of the acceptance, in the order the dialog takes its values.
const std::vector<AcceptStep> kAllSteps = {
    AcceptStep::TakeHistoryLength, AcceptStep::TakeAutoAxis,   AcceptStep::WriteAutoAxis,
    AcceptStep::WriteHistoryLength, AcceptStep::OnTop,         AcceptStep::ApplyOnTop,
    AcceptStep::AutoStart,         AcceptStep::UseOffPeak,     AcceptStep::Ping,
    AcceptStep::Opacity,           AcceptStep::StartMinimized, AcceptStep::UseAll192,
    AcceptStep::ApplyOpacity,      AcceptStep::TakeUseAll192,  AcceptStep::PlanFigures,
    AcceptStep::AddressLists,      AcceptStep::WindowChoices,  AcceptStep::OffPeakTimes,
    AcceptStep::TrayMode,
};

TEST_F(SettingsFile, AcceptanceWritesEveryKeyInOrder)
{
    MonitorState state;
    state.SetLanIps({QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")});
    state.SetIgnoredIps({QStringLiteral("8.8.4.4")});
    state.PingTimeout = 7 * 1000;
    state.ThrottleLimit = TruncateToInt32(std::floor(*ParseDecimal(QStringLiteral("61.6"), kC) * 1048576));
    state.OffPeakStart = 37894.75;
    AcceptedChoices choices;
    choices.PlanIndex = 3;
    choices.RadioButton1 = false;

    std::vector<AcceptStep> steps;
    WriteAcceptedSettings(
        state, choices,
        [&](AcceptStep n) {
            steps.push_back(n);
            // The file is replaced once, after the last step: no key is on disk before.
            const IniFile ini(Path());
            for (const auto &rk : kRowKeys)
                EXPECT_FALSE(ini.ValueExists(QString::fromLatin1(rk.section), QString::fromLatin1(rk.key)))
                    << "step " << static_cast<int>(n) << " key " << rk.key;
            // The dialog takes its value here; the write follows.
            if (n == AcceptStep::OnTop) state.OnTop = true;
        },
        QString(), kC);

    EXPECT_EQ(steps, kAllSteps);
    // Each value is written in the step that takes it, not one step early or late.
    for (const auto &rk : kRowKeys) {
        const auto &rows = AcceptanceRows();
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const AcceptRow &r) { return r.Step == rk.step; });
        ASSERT_NE(row, rows.end());
        ASSERT_FALSE(row->Writes.empty()) << rk.key;
        EXPECT_EQ(SectionOf(row->Writes.front()), QString::fromLatin1(rk.section));
        EXPECT_EQ(NameOf(row->Writes.front()), QString::fromLatin1(rk.key));
    }

    EXPECT_EQ(KeysOf("System"),
              QStringList({"autoaxis", "histlenght", "OnTop", "AutoStart", "useop", "sm", "use192", "tsht",
                           "faprecharge", "fapmaxonp", "fapmaxoffp", "adapter", "adaptername", "lanIPCount", "ignIPCount",
                           "ShowOptions", "plan", "opst", "opet"}));
    EXPECT_EQ(KeysOf("Ping"), QStringList({"url", "timeout", "ttl", "size"}));
    EXPECT_EQ(KeysOf("LANIPS"), QStringList({"IP0", "IP1"}));
    EXPECT_EQ(KeysOf("IGNIPS"), QStringList({"IP0"}));
    QStringList sections;
    for (const QByteArray &line : Text().split('\n'))
        if (line.startsWith('[')) sections.append(QString::fromLatin1(line));
    EXPECT_EQ(sections, QStringList({"[System]", "[Ping]", "[Alpha]", "[LANIPS]", "[IGNIPS]", "[Tray]"}));

    const QByteArray text = Text();
    for (const char *line : {"\nOnTop=1\n", "\ntimeout=7000\n", "\ntsht=64592281\n", "\nplan=3\n", "\ntype=0\n",
                             "\nopst=37894.75\n", "\nopet=0\n", "\nalpha=255\n", "\nuse192=1\n"})
        EXPECT_TRUE(text.contains(line)) << line;
    EXPECT_FALSE(text.contains("fapbytes")); // the level is the level save's
}

TEST_F(SettingsFile, AcceptedValuesComeBackAtTheNextStart)
{
    Write("[General]\nPlansCount=5\n", "plans.ini");
    MonitorState state;
    state.PingTimeout = 7000;
    state.SetLanIps({QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2"), QStringLiteral("10.0.0.3")});
    AcceptedChoices choices;
    choices.PlanIndex = 3;
    choices.CheckBox1 = false;
    WriteAcceptedSettings(state, choices, nullptr, QString(), kC);
    state.SetLanIps({QStringLiteral("10.0.0.9")});
    WriteAcceptedSettings(state, choices, nullptr, QString(), kC);

    const IniFile ini(Path());
    EXPECT_EQ(ini.ReadString(QStringLiteral("LANIPS"), QStringLiteral("IP2"), QString()), QStringLiteral("10.0.0.3"));

    MonitorState next;
    OptionsView view;
    LoadSettings(next, view, Clock(12), QString(), kC);
    EXPECT_EQ(view.PlanIndex, 3); // written as "plan", read as "Plan"
    EXPECT_EQ(view.Edit13, QStringLiteral("7"));
    EXPECT_FALSE(view.CheckBox1);
    EXPECT_EQ(next.LanIps, QStringList({QStringLiteral("10.0.0.9")}));
}

TEST_F(SettingsFile, LevelSaveThenCreditAtTheNextStart)
{
    Write("[System]\nfaprecharge=1\n");
    SaveLevel(700, Clock(11, 50), QString(), kC);
    EXPECT_EQ(KeysOf("System"), QStringList({"faprecharge", "lastshut", "fapbytes"}));
    MonitorState state;
    OptionsView view;
    LoadSettings(state, view, Clock(12), QString(), kC);
    EXPECT_TRUE(view.LastUseKnown);
    EXPECT_EQ(state.FapBytes, 100); // 600 s at 1 byte/s
    EXPECT_EQ(view.Edit11, FormatGeneralFloat(100 / 1048576.0, kC));
    EXPECT_EQ(CumulativeDownloadText(96888422, kC), QStringLiteral("92.3999996185303"));
}

TEST_F(SettingsFile, DecimalCommaLocale)
{
    MonitorState state;
    state.OffPeakStart = 37894.75;
    state.OffPeakEnd = 37894.25;
    WriteAcceptedSettings(state, AcceptedChoices{}, nullptr, QString(), kGerman);
    SaveLevel(5, 45413.5, QString(), kGerman);
    const QByteArray text = Text();
    EXPECT_TRUE(text.contains("\nopst=37894,75\n"));
    EXPECT_TRUE(text.contains("\nlastshut=45413,5\n"));

    // Read back with the separator written, and also after moving to a decimal-point locale.
    for (const QLocale &locale : {kGerman, kC}) {
        MonitorState next;
        OptionsView view;
        LoadSettings(next, view, 45413.5, QString(), locale);
        EXPECT_EQ(next.OffPeakStart, 37894.75);
        EXPECT_EQ(next.OffPeakEnd, 37894.25);
        EXPECT_TRUE(view.LastUseKnown);
        EXPECT_EQ(next.FapBytes, 5);
    }
    const IniFile ini(Path());
    EXPECT_EQ(ReadFloat(ini, QStringLiteral("System"), QStringLiteral("tsht"), -1, kGerman), 64592281.0);
    Write("[System]\nx=1.234,5\n");
    EXPECT_EQ(ReadFloat(IniFile(Path()), QStringLiteral("System"), QStringLiteral("x"), -1, kGerman), -1.0);
}

TEST_F(SettingsFile, RefusedWriteGivesTheExactMessage)
{
    // A directory where the file should be refuses the write even to root.
    ASSERT_TRUE(QDir(dir_).mkdir(QStringLiteral("tarnwick.ini")));
    const std::string message = "Unable to write to " + Path().toStdString();
    std::vector<AcceptStep> steps;
    try {
        WriteAcceptedSettings(MonitorState{}, AcceptedChoices{}, [&](AcceptStep n) { steps.push_back(n); }, QString(),
                              kC);
        ADD_FAILURE() << "no error";
    } catch (const IniWriteError &e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
    // One replacement at the end: every step has run when the refusal comes.
    EXPECT_EQ(steps, kAllSteps);
    try {
        SaveLevel(1, Clock(12), QString(), kC);
        ADD_FAILURE() << "no error";
    } catch (const IniWriteError &e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// The acceptance leaves exactly the bytes that writing its keys one by one, each a save of its
// own, would leave: on a file with foreign line ends, bytes that are not UTF-8, comments, keys
// in another spelling and entries of a longer list; and on no file at all.
TEST_F(SettingsFile, AcceptanceLeavesWhatKeyByKeyWritesWould)
{
    MonitorState state;
    state.AutoAxis = true;
    state.HistLength = 120;
    state.OnTop = true;
    state.PingHost = QStringLiteral("probe.example");
    state.PingTimeout = 3000;
    state.FapRecharge = 8192;
    state.AdapterIndex = 2;
    state.OffPeakStart = 37894.125;
    QStringList lan;
    for (int i = 0; i < 40; ++i) lan << QStringLiteral("10.1.%1.%2").arg(i / 250).arg(i % 250);
    state.SetLanIps(lan);
    state.SetIgnoredIps({QStringLiteral("198.51.100.7")});
    AcceptedChoices choices;
    choices.TrackBar1 = 90;
    choices.PlanIndex = 1;
    choices.AdapterName = QStringLiteral("enp3s0");

    // The same keys and values, written one at a time in the acceptance's order.
    const auto keyByKey = [&](const QString &path) {
        IniFile ini(path);
        const QString sys = QStringLiteral("System");
        const auto i = [&](const QString &section, const char *key, int v) {
            ini.WriteInteger(section, QString::fromLatin1(key), v);
        };
        i(sys, "autoaxis", 1);
        i(sys, "histlenght", 120);
        i(sys, "OnTop", 1);
        i(sys, "AutoStart", 0);
        i(sys, "useop", 0);
        ini.WriteString(QStringLiteral("Ping"), QStringLiteral("url"), QStringLiteral("probe.example"));
        i(QStringLiteral("Ping"), "timeout", 3000);
        i(QStringLiteral("Ping"), "ttl", state.PingTtl);
        i(QStringLiteral("Ping"), "size", state.PingSize);
        i(QStringLiteral("Alpha"), "alpha", 90);
        i(sys, "sm", 0);
        i(sys, "use192", 1);
        i(sys, "tsht", state.ThrottleLimit);
        i(sys, "faprecharge", 8192);
        i(sys, "fapmaxonp", state.FapMaxOnPeak);
        i(sys, "fapmaxoffp", state.FapMaxOffPeak);
        i(sys, "adapter", 2);
        ini.WriteString(sys, QStringLiteral("adaptername"), QStringLiteral("enp3s0"));
        i(sys, "lanIPCount", 40);
        i(sys, "ignIPCount", 1);
        for (int n = 0; n < lan.size(); ++n) ini.WriteString(QStringLiteral("LANIPS"), QStringLiteral("IP%1").arg(n), lan[n]);
        ini.WriteString(QStringLiteral("IGNIPS"), QStringLiteral("IP0"), QStringLiteral("198.51.100.7"));
        i(sys, "ShowOptions", 1);
        i(sys, "plan", 1);
        i(QStringLiteral("Tray"), "type", 1);
        ini.WriteString(sys, QStringLiteral("opst"), FormatGeneralFloat(37894.125, kC));
        ini.WriteString(sys, QStringLiteral("opet"), FormatGeneralFloat(0.0, kC));
    };

    const QByteArray existing[] = {
        QByteArray(),
        "; mine\r\n[system]\r\nPLAN=0\r\nfapbytes=1234567\r\nlastshut=45000.5\r\nnote=caf\xe9\r\n\r\n"
        "[LANIPS]\r\nIP0=1.1.1.1\r\nIP40=9.9.9.9\r\nIP41=9.9.9.8\r\n[Other]\r\nx=\xff\xfe\r\n",
        "[System]\rfapbytes=7\radapter=0\r[IGNIPS]\rIP0=1.2.3.4\rIP1=5.6.7.8",
    };
    for (const QByteArray &before : existing) {
        SCOPED_TRACE(before.left(20).toStdString());
        const QString reference = dir_ + QStringLiteral("reference.ini");
        QFile::remove(Path());
        QFile::remove(reference);
        if (!before.isNull()) {
            Write(before);
            Write(before, "reference.ini");
        }
        keyByKey(reference);
        WriteAcceptedSettings(state, choices, nullptr, QString(), kC);
        QFile ref(reference);
        ASSERT_TRUE(ref.open(QIODevice::ReadOnly));
        EXPECT_EQ(Text(), ref.readAll());
    }
}

// A refused acceptance keeps the old file whole: the refusal comes at the replacement, after
// which nothing of the new file is on disk. The settings file is made a dangling link,
// which the save refuses to follow.
TEST_F(SettingsFile, RefusedAcceptanceLeavesTheOldFileWhole)
{
    const QByteArray before = "[System]\nfapbytes=99\nadapter=1\n";
    Write(before, "real.ini");
    ASSERT_TRUE(QFile::link(dir_ + QStringLiteral("real.ini"), Path()));
    WriteAcceptedSettings(MonitorState{}, AcceptedChoices{}, nullptr, QString(), kC);
    QFile real(dir_ + QStringLiteral("real.ini"));
    ASSERT_TRUE(real.open(QIODevice::ReadOnly));
    const QByteArray accepted = real.readAll();
    EXPECT_TRUE(accepted.contains("\nadapter=-1\n")); // a link to the user's own file is followed
    real.close();

    ASSERT_TRUE(QFile::remove(Path()));
    ASSERT_TRUE(QFile::link(dir_ + QStringLiteral("gone.ini"), Path()));
    MonitorState state;
    state.AdapterIndex = 5;
    EXPECT_THROW(WriteAcceptedSettings(state, AcceptedChoices{}, nullptr, QString(), kC), IniWriteError);
    EXPECT_FALSE(QFileInfo::exists(dir_ + QStringLiteral("gone.ini")));
    ASSERT_TRUE(real.open(QIODevice::ReadOnly));
    EXPECT_EQ(real.readAll(), accepted);
}

// Everything a run of the program writes, as it writes it: the acceptance, the level save, the
// IPv6 section and the plan's section, taken from what was loaded.
void WriteEverything(const QString &dir, double now)
{
    MonitorState state;
    OptionsView view;
    LoadSettings(state, view, now, dir, kC);
    AcceptedChoices choices;
    choices.TrackBar1 = view.TrackBar1;
    choices.CheckBox4 = view.CheckBox4;
    choices.CheckBox5 = view.CheckBox5;
    choices.CheckBox1 = view.CheckBox1;
    choices.PlanIndex = view.PlanIndex;
    choices.RadioButton1 = view.RadioButton1;
    choices.AdapterName = view.AdapterName;
    WriteAcceptedSettings(state, choices, nullptr, dir, kC);
    SaveLevel(state.FapBytes, now, dir, kC);
    SaveIpv6Settings(state, dir);
    SaveAllowancePlan(LoadAllowancePlan(dir), dir);
}

// A first run writes every key with its default, in the order and spelling that every earlier
// file has: a key renamed, moved or given another default shows here.
TEST_F(SettingsFile, FirstRunWritesTheFullFile)
{
    WriteEverything(dir_, Clock(12));
    const QByteArray expected = "[System]\n"
                                "autoaxis=1\n"
                                "histlenght=60\n"
                                "OnTop=0\n"
                                "AutoStart=0\n"
                                "useop=0\n"
                                "sm=0\n"
                                "use192=1\n"
                                "tsht=64592281\n"
                                "faprecharge=4096\n"
                                "fapmaxonp=96888422\n"
                                "fapmaxoffp=267386880\n"
                                "adapter=-1\n"
                                "adaptername=\n"
                                "lanIPCount=0\n"
                                "ignIPCount=0\n"
                                "ShowOptions=1\n"
                                "plan=-1\n"
                                "opst=0\n"
                                "opet=0\n"
                                "lastshut=45413.5\n"
                                "fapbytes=0\n"
                                "\n[Ping]\n"
                                "url=" TARNWICK_PING_HOST "\n"
                                "timeout=10000\n"
                                "ttl=64\n"
                                "size=32\n"
                                "\n[Alpha]\n"
                                "alpha=255\n"
                                "\n[Tray]\n"
                                "type=1\n"
                                "\n[IPv6]\n"
                                "count=1\n"
                                "adapterprefixes=1\n"
                                "localcount=0\n"
                                "ignoredcount=0\n"
                                "\n[Allowance]\n"
                                "kind=bucket\n"
                                "allowance=0\n"
                                "billingday=1\n"
                                "uploads=1\n"
                                "freehours=\n"
                                "topupcycle=\n"
                                "topups=\n";
    EXPECT_EQ(Text().toStdString(), expected.toStdString());
}

// Each key a first run writes holds the table's default, but for the three whose first value
// depends on the run: a file made now scales the chart, no catalogue selects no plan, and the
// time of last use is now.
TEST_F(SettingsFile, FirstRunWritesTheTableDefaults)
{
    WriteEverything(dir_, Clock(12));
    const IniFile ini(Path());
    const QMap<Key, QString> firstRun = {
        {Key::AutoAxis, QStringLiteral("1")}, {Key::Plan, QStringLiteral("-1")}, {Key::LastShut, QStringLiteral("45413.5")}};
    for (const SettingKey &k : SettingsTable()) {
        if (k.Type == SettingType::Entries) continue; // the lists are empty
        // [Alerts] is written by the Alerts page's acceptance, not by a first run.
        if (SectionOf(k.Id) == QLatin1String("Alerts")) continue;
        SCOPED_TRACE(k.Name);
        ASSERT_TRUE(ini.ValueExists(SectionOf(k.Id), NameOf(k.Id)));
        EXPECT_EQ(ini.ReadString(SectionOf(k.Id), NameOf(k.Id), QString()),
                  firstRun.value(k.Id, QString::fromUtf8(k.Default)));
    }
}

// The table's own sense: every default reads as its type, and no two keys of a section share a
// name (the file matches names without regard to case).
TEST(SettingsTable, DefaultsReadAsTheirTypeAndNamesAreDistinct)
{
    QSet<QString> seen;
    for (const SettingKey &k : SettingsTable()) {
        SCOPED_TRACE(k.Name);
        const QString def = QString::fromUtf8(k.Default);
        switch (k.Type) {
        case SettingType::Flag:
            EXPECT_TRUE(def == QStringLiteral("0") || def == QStringLiteral("1"));
            break;
        case SettingType::Integer:
        case SettingType::Count:
            EXPECT_TRUE(ParseWholeNumber(def).has_value());
            break;
        case SettingType::Float:
            EXPECT_TRUE(ParseDecimal(def, kC).has_value());
            break;
        case SettingType::Switch:
            EXPECT_TRUE(ParseFlag(def).has_value());
            break;
        case SettingType::Text:
        case SettingType::Entries:
            break;
        }
        const QString name = (SectionOf(k.Id) + QLatin1Char('/') + NameOf(k.Id)).toLower();
        EXPECT_FALSE(seen.contains(name)) << name.toStdString();
        seen.insert(name);
        EXPECT_EQ(&Setting(k.Id), &k);
    }
}

// A full file, every section with values other than the defaults, is read and written back to
// the same bytes: nothing read is lost, changed in form or moved on the way back.
TEST_F(SettingsFile, FullFileReadAndWrittenBackByteForByte)
{
    Write("[General]\nPlansCount=3\n[Plan0]\nName=A\n[Plan1]\nName=B\n[Plan2]\nName=C\n", "plans.ini");
    const QByteArray full = "; written by hand, kept\n"
                            "[System]\n"
                            "autoaxis=0\n"
                            "histlenght=120\n"
                            "OnTop=1\n"
                            "AutoStart=1\n"
                            "useop=1\n"
                            "sm=1\n"
                            "use192=0\n"
                            "tsht=50000000\n"
                            "faprecharge=8192\n"
                            "fapmaxonp=90000000\n"
                            "fapmaxoffp=200000000\n"
                            "adapter=2\n"
                            "adaptername=enp3s0\n"
                            "lanIPCount=2\n"
                            "ignIPCount=1\n"
                            "ShowOptions=0\n"
                            "plan=2\n"
                            "opst=37894.125\n"
                            "opet=37894.75\n"
                            "lastshut=45413.5\n"
                            "fapbytes=1234567\n"
                            "[Ping]\n"
                            "url=probe.example\n"
                            "timeout=3000\n"
                            "ttl=32\n"
                            "size=64\n"
                            "[Alpha]\n"
                            "alpha=200\n"
                            "[Tray]\n"
                            "type=0\n"
                            "[LANIPS]\n"
                            "IP0=10.0.0.1\n"
                            "IP1=10.0.0.2\n"
                            "[IGNIPS]\n"
                            "IP0=198.51.100.7\n"
                            "[IPv6]\n"
                            "count=0\n"
                            "adapterprefixes=0\n"
                            "localcount=2\n"
                            "local0=2001:db8:17:a00::/56\n"
                            "local1=fd00::/8\n"
                            "ignoredcount=1\n"
                            "ignored0=2001:db8::53/128\n"
                            "[Allowance]\n"
                            "kind=allowance\n"
                            "allowance=12.5\n"
                            "billingday=last\n"
                            "uploads=0\n"
                            "freehours=23:00-07:00\n"
                            "topupcycle=2024-04-28\n"
                            "topups=2.5\n";
    Write(full);
    WriteEverything(dir_, Clock(12));
    EXPECT_EQ(Text().toStdString(), full.toStdString());
}

// The adapter is found by its name when the devices have moved, and by its position when the
// name is missing or no longer listed.
TEST(AdapterChoice, NameFirstThenPosition)
{
    const QStringList devices = {QStringLiteral("docker0"), QStringLiteral("enp3s0"), QStringLiteral("wlan0")};
    const struct {
        int index;
        const char *name;
        int expected;
    } cases[] = {
        {0, "enp3s0", 1}, // moved: the name wins
        {1, "enp3s0", 1},
        {2, "", 2},       // written before names were kept
        {0, "usb0", 0},   // the named device is gone
        {-1, "wlan0", 2},
        {-1, "", -1},
        {7, "", 7},       // past the end: the dialog selects nothing
    };
    for (const auto &tc : cases)
        EXPECT_EQ(ResolveAdapterIndex(tc.index, QString::fromLatin1(tc.name), devices), tc.expected)
            << tc.index << " " << tc.name;
}

} // namespace
