// A fresh program directory per test for the options form and the start-up: settings and plan
// files written by the test, the reports collected instead of shown, a fixed clock.
#pragma once

#include "monitor/options/Mainunit.h"

#include <QString>
#include <QStringList>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimeEdit>

namespace tarnwick::test {

// The texts of a list box, top to bottom.
QStringList Items(const QListWidget *list);

// The form's controls, found by their designer names.
struct Controls {
    explicit Controls(QWidget *form);
    QTabWidget *PageControl1;
    QWidget *TabSheet2;
    QListWidget *ListBox1, *ListBox2, *ListBox3;
    QLineEdit *Edit1, *Edit2, *Edit3, *Edit4, *Edit5, *Edit6, *Edit7, *Edit8, *Edit9, *Edit10, *Edit11, *Edit12,
        *Edit13, *Edit14, *Edit15, *Edit16, *Edit17;
    QPushButton *Button1, *Button2, *Button3, *Button4, *BitBtn1, *BitBtn2, *BitBtn3, *BitBtn4, *BitBtn5;
    QCheckBox *CheckBox1, *CheckBox2, *CheckBox3, *CheckBox4, *CheckBox5, *CheckBox6, *CheckBox7;
    QComboBox *ComboBox1;
    QTimeEdit *DateTimePicker1, *DateTimePicker2;
    QGroupBox *GroupBox7;
    QSlider *TrackBar1;
    QRadioButton *RadioButton1, *RadioButton2;
    QSpinBox *CSpinEdit1;
};

class OptionsFixture {
public:
    static constexpr double kNow = 40000.5; // the clock of every form made here

    OptionsFixture();  // makes the directory current; reports go to the lists below
    ~OptionsFixture(); // restores the program directory and the reporters
    OptionsFixture(const OptionsFixture &) = delete;
    OptionsFixture &operator=(const OptionsFixture &) = delete;

    QString Dir() const; // ends with "/"
    void Write(const QString &fileName, const QString &text);
    QString Read(const QString &fileName) const;
    bool Exists(const QString &fileName) const;
    // A settings file that accepts by itself: adapter 0, use192, "ShowOptions" 0, lastshut known.
    void WriteAutoAcceptSettings(const QString &extraSystemLines = QString());

    // Options with two injected devices, a capture file without frames to count from, the fixed
    // clock, the C locale, messages and update steps counted.
    MainFormOptions Options(const QStringList &devices = {QStringLiteral("Adapter A"), QStringLiteral("Adapter B")});

    QStringList Reports;       // ReportError
    QStringList HandlerErrors; // the general error report
    QStringList Messages;      // information messages (title: text)
    int UpdateSteps = 0;

private:
    QTemporaryDir dir_;
};

// Writes a pcap file of `count` Ethernet frames of `wireLength` bytes from `source` to
// `destination` (dotted IPv4), one millisecond apart.
void WriteCapture(const QString &path, int count, int wireLength, const char *source, const char *destination);

} // namespace tarnwick::test
