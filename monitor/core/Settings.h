// The settings file "tarnwick.ini" in the program directory: loading it onto the state and the
// options dialog, the writes of an accepted dialog, and the level save every ten seconds.
#pragma once

#include "monitor/core/MonitorState.h"
#include "monitor/core/SettingsValues.h"

#include <QLocale>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

namespace tarnwick {

class IniFile;

// What the options dialog shows, as loaded: the texts of its boxes and the states of its
// choices, under the designer names of the controls they belong to.
struct OptionsView {
    QStringList PlanNames;       // ComboBox1 items, from plans.ini
    int PlanIndex = -1;          // ComboBox1 selection; -1 none (also when past the end)
    int AdapterIndex = -1;       // ListBox1 selection wanted (the dialog drops it when past the end)
    QString AdapterName;         // system name of the chosen device; empty when not recorded
    QString Edit5;               // recharge, KB/s
    QString Edit6;               // cut-off limit, MB
    QString Edit16;              // throttle limit, MB
    QString Edit11;              // cumulative download, MB (after the start-up credit)
    QString Edit17;              // off-peak cut-off limit, MB
    bool CheckBox6 = false;      // use off-peak (also enables GroupBox7)
    double DateTimePicker1 = 0;  // off-peak start (date-time value)
    double DateTimePicker2 = 0;  // off-peak end
    QString Edit12;              // ping host
    QString Edit13;              // ping time-out, seconds
    QString Edit14;              // ping TTL
    QString Edit15;              // ping packet size
    int TrackBar1 = 255;         // opacity 0..255
    bool RadioButton1 = true;    // tray "Graphic"; RadioButton2 "Text" is its opposite
    int CSpinEdit1 = 60;         // history length
    bool CheckBox7 = false;      // auto scale Y axis
    bool CheckBox2 = false;      // auto start
    bool CheckBox3 = false;      // always on top
    bool CheckBox4 = false;      // start minimized ("sm")
    bool CheckBox1 = true;       // always show this window at start ("ShowOptions")
    bool CheckBox5 = true;       // use all 192.168.*.* as LAN
    bool LastUseKnown = false;   // "lastshut" was recorded: the start may be accepted automatically
    bool FileFound = false;      // tarnwick.ini existed: false on a first start
};

// Reads plans.ini and tarnwick.ini from `dir` (ProgramDirectory() by default) onto the state and
// the view, credits the recharge since the last use at `now`. Missing files and unparsable values
// give the defaults. When the time of last use is unknown, view.LastUseKnown is false and the
// caller shows the message of Credit.h. No lock is taken: capture has not started.
void LoadSettings(MonitorState &state, OptionsView &view, double now, const QString &dir = QString(),
                  const QLocale &locale = QLocale::system());

// The values of an accepted dialog that are not state fields.
struct AcceptedChoices {
    int TrackBar1 = 255;
    bool CheckBox4 = false;  // "sm"
    bool CheckBox5 = true;   // "use192"
    bool CheckBox1 = true;   // "ShowOptions"
    int PlanIndex = -1;      // "plan"
    bool RadioButton1 = true; // "type"
    QString AdapterName;     // "adaptername": system name of the device at AdapterIndex
};

// The steps of an acceptance, in their order. Before the writes of each step the dialog takes
// (and applies) the values that belong to it, so that every value is taken exactly where the
// order puts it; the writes then use the state as it stands.
enum class AcceptStep {
    TakeHistoryLength,  // the history length into the state
    TakeAutoAxis,       // the chart's scaling into the state, and applied
    WriteAutoAxis,      // autoaxis
    WriteHistoryLength, // histlenght
    OnTop,              // taken; OnTop
    ApplyOnTop,         // the monitor window's menu item follows
    AutoStart,          // taken; AutoStart
    UseOffPeak,         // taken; useop
    Ping,               // [Ping] url, timeout, ttl, size
    Opacity,            // [Alpha] alpha
    StartMinimized,     // sm
    UseAll192,          // use192
    ApplyOpacity,       // the monitor window takes the opacity
    TakeUseAll192,      // the 192.168.*.* choice into the state (under the counter lock)
    PlanFigures,        // tsht, faprecharge, fapmaxonp, fapmaxoffp, adapter, adaptername
    AddressLists,       // lanIPCount, ignIPCount, [LANIPS], [IGNIPS]
    WindowChoices,      // ShowOptions, plan, [Tray] type
    OffPeakTimes,       // taken; opst, opet
    TrayMode,           // the tray's text or picture into the state
};

// The steps of an acceptance in their order, each with the keys it writes.
struct AcceptRow {
    AcceptStep Step;
    std::vector<Key> Writes;
};
const std::vector<AcceptRow> &AcceptanceRows();

// Writes every key of an acceptance in the fixed order, calling `step` before the writes of each
// step (AcceptanceRows). The file is replaced once, at the end, with the bytes the writes one by
// one would leave: a refusal throws IniWriteError ("Unable to write to <path>") after every step
// has run, and leaves the old file whole.
void WriteAcceptedSettings(const MonitorState &state, const AcceptedChoices &choices,
                           const std::function<void(AcceptStep step)> &step, const QString &dir = QString(),
                           const QLocale &locale = QLocale::system());

// The level save: "lastshut" = now, then "fapbytes" = fapBytes. Throws IniWriteError.
void SaveLevel(std::int32_t fapBytes, double now, const QString &dir = QString(),
               const QLocale &locale = QLocale::system());

// The device to select: the one named `name` when the list holds it (devices change places
// between boots as adapters, VPNs and bridges come and go), else the remembered position.
int ResolveAdapterIndex(int index, const QString &name, const QStringList &deviceNames);

// Text of the "Cumulative download in MB" box for a fill in bytes (fill / 1048576, general float).
QString CumulativeDownloadText(std::int32_t fapBytes, const QLocale &locale = QLocale::system());

// Floating values of the settings file: general float text with the locale's decimal separator.
// Reading takes the locale's separator, and also "." or "," alone, so a file moved between
// locales still reads; anything else gives the default.
double ReadFloat(const IniFile &ini, const QString &section, const QString &key, double def,
                 const QLocale &locale = QLocale::system());
void WriteFloat(IniFile &ini, const QString &section, const QString &key, double value,
                const QLocale &locale = QLocale::system());
// The same for a Float key of the table, with its default.
double ReadFloat(const IniFile &ini, Key key, const QLocale &locale = QLocale::system());
void WriteFloat(IniFile &ini, Key key, double value, const QLocale &locale = QLocale::system());

// The fill after crediting the recharge since the last use (lastShut not -1): the whole seconds
// between lastShut and now (to the nearest millisecond, absolute) times fapRecharge, taken from
// fapBytes in 64-bit arithmetic; below 0 gives 0, above the 32-bit range its maximum.
std::int32_t FillAfterCredit(std::int32_t fapBytes, std::int32_t fapRecharge, double lastShut, double now);

// Address lists of the file: a count key and entries IP0.. that are not present read as
// "no ip defined". Counts beyond this many are taken as this many (a damaged file must not
// fill the memory with placeholders).
inline constexpr int kMaxAddressEntries = 4096;

} // namespace tarnwick
