#include "OptionsFixture.h"

#include "monitor/core/Core.h"
#include "monitor/options/DesktopApplication.h"

#include <QFile>
#include <QLocale>
#include <QtGlobal>

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::test {

namespace {
// Searches the form's children at all depths and matches both name and type, so a control that
// exists under another widget class is reported as missing too. Throwing here names the control
// instead of leaving a null pointer to crash later.
template <class T>
T *Find(QWidget *form, const char *name)
{
    T *control = form->findChild<T *>(QString::fromLatin1(name));
    if (!control) throw std::runtime_error(std::string("no control ") + name);
    return control;
}
} // namespace

// The form keeps ownership, so these pointers are good only while it lives. The members have no
// initializers: one added to the struct must get its lookup here or it stays indeterminate. A
// single missing control fails the whole construction.
Controls::Controls(QWidget *form)
{
    PageControl1 = Find<QTabWidget>(form, "PageControl1");
    TabSheet2 = Find<QWidget>(form, "TabSheet2");
    ListBox1 = Find<QListWidget>(form, "ListBox1");
    ListBox2 = Find<QListWidget>(form, "ListBox2");
    ListBox3 = Find<QListWidget>(form, "ListBox3");
    Edit1 = Find<QLineEdit>(form, "Edit1");
    Edit2 = Find<QLineEdit>(form, "Edit2");
    Edit3 = Find<QLineEdit>(form, "Edit3");
    Edit4 = Find<QLineEdit>(form, "Edit4");
    Edit5 = Find<QLineEdit>(form, "Edit5");
    Edit6 = Find<QLineEdit>(form, "Edit6");
    Edit7 = Find<QLineEdit>(form, "Edit7");
    Edit8 = Find<QLineEdit>(form, "Edit8");
    Edit9 = Find<QLineEdit>(form, "Edit9");
    Edit10 = Find<QLineEdit>(form, "Edit10");
    Edit11 = Find<QLineEdit>(form, "Edit11");
    Edit12 = Find<QLineEdit>(form, "Edit12");
    Edit13 = Find<QLineEdit>(form, "Edit13");
    Edit14 = Find<QLineEdit>(form, "Edit14");
    Edit15 = Find<QLineEdit>(form, "Edit15");
    Edit16 = Find<QLineEdit>(form, "Edit16");
    Edit17 = Find<QLineEdit>(form, "Edit17");
    Button1 = Find<QPushButton>(form, "Button1");
    Button2 = Find<QPushButton>(form, "Button2");
    Button3 = Find<QPushButton>(form, "Button3");
    Button4 = Find<QPushButton>(form, "Button4");
    BitBtn1 = Find<QPushButton>(form, "BitBtn1");
    BitBtn2 = Find<QPushButton>(form, "BitBtn2");
    BitBtn3 = Find<QPushButton>(form, "BitBtn3");
    BitBtn4 = Find<QPushButton>(form, "BitBtn4");
    BitBtn5 = Find<QPushButton>(form, "BitBtn5");
    CheckBox1 = Find<QCheckBox>(form, "CheckBox1");
    CheckBox2 = Find<QCheckBox>(form, "CheckBox2");
    CheckBox3 = Find<QCheckBox>(form, "CheckBox3");
    CheckBox4 = Find<QCheckBox>(form, "CheckBox4");
    CheckBox5 = Find<QCheckBox>(form, "CheckBox5");
    CheckBox6 = Find<QCheckBox>(form, "CheckBox6");
    CheckBox7 = Find<QCheckBox>(form, "CheckBox7");
    ComboBox1 = Find<QComboBox>(form, "ComboBox1");
    DateTimePicker1 = Find<QTimeEdit>(form, "DateTimePicker1");
    DateTimePicker2 = Find<QTimeEdit>(form, "DateTimePicker2");
    GroupBox7 = Find<QGroupBox>(form, "GroupBox7");
    TrackBar1 = Find<QSlider>(form, "TrackBar1");
    RadioButton1 = Find<QRadioButton>(form, "RadioButton1");
    RadioButton2 = Find<QRadioButton>(form, "RadioButton2");
    CSpinEdit1 = Find<QSpinBox>(form, "CSpinEdit1");
}

OptionsFixture::OptionsFixture()
{
    // Checked before any global is changed, since the destructor does not run for a constructor
    // that throws.
    if (!dir_.isValid()) throw std::runtime_error("no temporary directory");
    SetProgramDirectory(dir_.path());
    // The auto-start registration writes into the user's configuration: keep it in here.
    qputenv("XDG_CONFIG_HOME", (dir_.path() + QStringLiteral("/config")).toLocal8Bit());
    // Both reporters are global and capture this, so they must be taken back before the lists are
    // destroyed.
    SetErrorReporter([this](const QString &text) { Reports << text; });
    SetHandlerErrorReporter([this](const QString &text) { HandlerErrors << text; });
    // No refusal to be reminded is stored for the real update step: never ask any server.
    Write(QStringLiteral("remindin.dat"), QStringLiteral("-1\r\n"));
}

OptionsFixture::~OptionsFixture()
{
    // Clears rather than puts back earlier values, so lifetimes of two fixtures must not overlap:
    // the first to go would silence the other.
    SetErrorReporter(nullptr);
    SetHandlerErrorReporter(nullptr);
    SetProgramDirectory(QString());
}

QString OptionsFixture::Dir() const
{
    return dir_.path() + QLatin1Char('/');
}

void OptionsFixture::Write(const QString &fileName, const QString &text)
{
    // Replaces a file of the same name. Without the Text flag line ends stay as given, so "\r\n"
    // reaches the disk unchanged on Linux.
    QFile f(Dir() + fileName);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write test file");
    f.write(text.toUtf8());
}

QString OptionsFixture::Read(const QString &fileName) const
{
    QFile f(Dir() + fileName);
    // A missing file and an empty one both read as an empty string; use Exists to tell them apart.
    if (!f.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(f.readAll());
}

bool OptionsFixture::Exists(const QString &fileName) const
{
    return QFile::exists(Dir() + fileName);
}

void OptionsFixture::WriteAutoAcceptSettings(const QString &extraSystemLines)
{
    // The extra lines go last, so they still belong to [System] unless they open a section
    // themselves. lastshut equals kNow, so on the fixture's clock no time has passed since the
    // last shutdown.
    Write(QStringLiteral("tarnwick.ini"), QStringLiteral("[System]\nShowOptions=0\nadapter=0\nuse192=1\n"
                                                         "lastshut=40000.5\nfapbytes=1048576\n") +
                                              extraSystemLines);
}

MainFormOptions OptionsFixture::Options(const QStringList &devices)
{
    MainFormOptions o;
    o.Devices = devices;
    // The injected devices cannot be opened: counting reads a capture without frames instead,
    // so no report of a failed open arrives (late) in some later test.
    const QString empty = Dir() + QStringLiteral("empty.pcap");
    // Written on the first call and reused by later ones; with a count of 0 it holds just the file
    // header.
    if (!QFile::exists(empty)) WriteCapture(empty, 0, 0, "192.0.2.1", "192.0.2.2");
    o.ReplayFile = empty;
    // Paced: the ticks run on the window's timer, as for a device (a fast replay's come from
    // the file itself, and an empty file has one).
    o.ReplayFast = false;
    o.Clock = [] { return kNow; };
    o.Locale = QLocale::c();
    // This callback and the next capture the fixture, so it must outlive every form made from
    // these options.
    o.ShowMessage = [this](const QString &title, const QString &text) { Messages << title + QStringLiteral(": ") + text; };
    o.UpdateStep = [this] { ++UpdateSteps; };
    return o;
}

void WriteCapture(const QString &path, int count, int wireLength, const char *source, const char *destination)
{
    // A dead handle opens no device and needs no privileges; it only supplies the link type and
    // snapshot length for the file header.
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t *dumper = pcap_dump_open(dead, path.toLocal8Bit().constData());
    if (!dumper) {
        // The handle is a plain C resource, so it has to be closed by hand before the throw.
        pcap_close(dead);
        throw std::runtime_error("cannot write capture file");
    }
    // 14 bytes of Ethernet header and 20 of IPv4. What is not set below stays zero, including the
    // IP length, protocol and checksum.
    std::vector<unsigned char> frame(34, 0);
    frame[12] = 0x08; // IPv4
    // Version 4 and a header of 5 words of 4 bytes, which ends the header exactly at byte 34.
    frame[14] = 0x45;
    // The addresses lie 12 and 16 bytes into the IP header, so at 14 + 12 = 26 and 14 + 16 = 30.
    // inet_pton stores them in network order.
    inet_pton(AF_INET, source, frame.data() + 26);
    inet_pton(AF_INET, destination, frame.data() + 30);
    for (int i = 0; i < count; ++i) {
        pcap_pkthdr header = {};
        header.ts.tv_sec = 1700000000;
        // Microseconds must stay below one second, so the count should not exceed 1000: frame 999
        // gets 999000.
        header.ts.tv_usec = i * 1000;
        // caplen is what the file really stores, 34 bytes, while len claims the size on the wire.
        // A wireLength of 1500 thus stands for a full packet without its payload being written.
        header.caplen = static_cast<bpf_u_int32>(frame.size());
        header.len = static_cast<bpf_u_int32>(wireLength);
        // pcap_dump has the signature of a capture callback, whose first argument is a byte
        // pointer, hence the cast of the dumper.
        pcap_dump(reinterpret_cast<unsigned char *>(dumper), &header, frame.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
}

QStringList Items(const QListWidget *list)
{
    QStringList items;
    for (int i = 0; i < list->count(); ++i) items << list->item(i)->text();
    return items;
}

} // namespace tarnwick::test
