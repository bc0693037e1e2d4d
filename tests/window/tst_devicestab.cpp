// The History window's Devices tab over a written history: the rows of each period (largest first,
// the unattributed rest last, the rows adding up to the totals), what it says without a readable
// history, "Name..." writing [Devices] and the row following it, and what the devices do now in the
// tray's tooltip and the tab's "Now" column.
#include "monitor/core/Core.h"
#include "monitor/devices/DeviceNames.h"
#include "monitor/window/DeviceNameDialog.h"
#include "monitor/window/DevicesTab.h"
#include "monitor/window/HistoryWindow.h"
#include "support/DeviceHistory.h"
#include "support/WindowFixture.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// A Wednesday: its week began on Monday the 16th; the allowance's cycle on the 10th.
const QDate kToday(2026, 3, 18);
const QString kLaptop = QStringLiteral("02:11:22:33:44:01");
const QString kPhone = QStringLiteral("02:11:22:33:44:02");
const QString kTv = QStringLiteral("02:11:22:33:44:03");
const QString kPrinter = QStringLiteral("192.168.0.77"); // known by its address only

void WriteHistory(const QString &path)
{
    DeviceHistory h(path);
    h.Add(kToday, 9, {{kLaptop, 5000000, 400000, {"192.168.0.10", "2001:db8::10"}}, {kPhone, 1000000, 100000, {"192.168.0.11"}}},
          700000, 100000);
    h.Add(kToday, 20, {{kPrinter, 300000, 0, {kPrinter}}});
    h.Add(QDate(2026, 3, 16), 21, {{kTv, 20000000, 200000, {"192.168.0.12"}}}, 1000000, 100000);
    h.Add(QDate(2026, 3, 5), 19, {{kLaptop, 50000000, 1000000, {"192.168.0.10"}}}, 2000000, 100000);
    h.Add(QDate(2026, 2, 20), 12, {{kPhone, 9000000, 500000, {"192.168.0.11"}}});
}

AllowancePlan Allowance()
{
    AllowancePlan plan;
    plan.Kind = PlanKind::MonthlyAllowance;
    plan.AllowanceBytes = 100 * kBytesPerGb;
    plan.BillingDay = 10;
    return plan;
}

QTableWidget *Grid(QWidget &w) { return w.findChild<QTableWidget *>("DeviceGrid"); }

QStringList Keys(QTableWidget *grid)
{
    QStringList keys;
    for (int r = 0; r < grid->rowCount(); ++r) keys << grid->item(r, TDevicesTab::Name)->data(Qt::UserRole).toString();
    return keys;
}

std::int64_t ColumnBytes(QTableWidget *grid, int column)
{
    std::int64_t sum = 0;
    for (int r = 0; r < grid->rowCount(); ++r) sum += grid->item(r, column)->data(Qt::UserRole).toLongLong();
    return sum;
}

int RowOf(QTableWidget *grid, const QString &key) { return int(Keys(grid).indexOf(key)); }

bool Loaded(TDevicesTab &tab) { return QTest::qWaitFor([&tab] { return !tab.Loading(); }, 10000); }

} // namespace

class TestDevicesTab : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void periods_data();
    void periods();
    void withoutHistory_data();
    void withoutHistory();
    void nameWritesSettings();
    void nameRefused();
    void trayToolTip();
    void liveRatesOnToday();
    void refreshesTodayQuietly();

private:
    std::unique_ptr<QTemporaryDir> dir;
    QString db;
};

void TestDevicesTab::init()
{
    dir = std::make_unique<QTemporaryDir>();
    SetSettingsDirectory(dir->path());
    WriteDevicesIni(dir->path(), {kPhone + QStringLiteral(" = Phone"), kTv + QStringLiteral(" = Living room TV")});
    db = QDir(dir->path()).filePath("tarnwick-history.db");
    WriteHistory(db);
}

void TestDevicesTab::cleanup()
{
    SetSettingsDirectory(QString());
    dir.reset();
}

void TestDevicesTab::periods_data()
{
    QTest::addColumn<int>("period");
    QTest::addColumn<bool>("allowance");
    QTest::addColumn<QStringList>("keys"); // largest first, the rest last
    QTest::addColumn<qlonglong>("down");   // the period's totals
    QTest::addColumn<qlonglong>("up");
    const QString rest = QStringLiteral("unattributed");
    QTest::newRow("today") << int(TDevicesTab::Period::Today) << false << QStringList{kLaptop, kPhone, kPrinter, rest}
                           << 7000000LL << 600000LL;
    QTest::newRow("this week") << int(TDevicesTab::Period::Week) << false
                               << QStringList{kTv, kLaptop, kPhone, kPrinter, rest} << 28000000LL << 900000LL;
    QTest::newRow("this month") << int(TDevicesTab::Period::Month) << false
                                << QStringList{kLaptop, kTv, kPhone, kPrinter, rest} << 80000000LL << 2000000LL;
    // The cycle began on the 10th: the 5th's use is the cycle before.
    QTest::newRow("this allowance cycle") << int(TDevicesTab::Period::Cycle) << true
                                          << QStringList{kTv, kLaptop, kPhone, kPrinter, rest} << 28000000LL << 900000LL;
    QTest::newRow("custom days") << int(TDevicesTab::Period::Custom) << false << QStringList{kPhone, rest} << 9000000LL
                                 << 500000LL;
}

void TestDevicesTab::periods()
{
    QFETCH(int, period);
    QFETCH(bool, allowance);
    QFETCH(QStringList, keys);
    QFETCH(qlonglong, down);
    QFETCH(qlonglong, up);
    TDevicesTab tab(db, dir->path());
    tab.SetToday(kToday);
    tab.SetPlan(allowance ? Allowance() : AllowancePlan{});
    tab.SetCustomDays(QDate(2026, 2, 1), QDate(2026, 2, 28));
    tab.SetPeriod(TDevicesTab::Period(period));
    tab.Reload();
    QVERIFY(tab.Loading());
    QCOMPARE(tab.findChild<QLabel *>("MessageLabel")->text(), QStringLiteral("Loading…"));
    QVERIFY(Loaded(tab));

    QTableWidget *grid = Grid(tab);
    QCOMPARE(tab.findChild<QStackedWidget *>("DevicePages")->currentWidget(), grid);
    QCOMPARE(Keys(grid), keys);
    QCOMPARE(grid->item(grid->rowCount() - 1, TDevicesTab::Name)->text(), QStringLiteral("Unattributed"));
    // The rows add up to the household's totals, byte for byte, and the shares to the whole.
    QCOMPARE(ColumnBytes(grid, TDevicesTab::Down), down);
    QCOMPARE(ColumnBytes(grid, TDevicesTab::Up), up);
    // What counted: a bucket's downloads, an allowance's downloads and uploads (no free hours here).
    QCOMPARE(ColumnBytes(grid, TDevicesTab::Counted), allowance ? down + up : down);
    double shares = 0;
    for (int r = 0; r < grid->rowCount(); ++r) shares += grid->item(r, TDevicesTab::Share)->data(Qt::UserRole).toDouble();
    QVERIFY(std::abs(shares - 1.0) < 1e-9);
    // Names as the command gives them: the user's, else the MAC.
    if (const int tv = RowOf(grid, kTv); tv >= 0) QCOMPARE(grid->item(tv, TDevicesTab::Name)->text(), QStringLiteral("Living room TV"));
    if (const int laptop = RowOf(grid, kLaptop); laptop >= 0) {
        QCOMPARE(grid->item(laptop, TDevicesTab::Name)->text(), kLaptop);
        QCOMPARE(grid->item(laptop, TDevicesTab::Mac)->text(), kLaptop);
    }
    // Not today: no live column.
    QCOMPARE(grid->isColumnHidden(TDevicesTab::Now), true);
    QVERIFY(tab.findChild<QLabel *>("TotalLabel")->text().startsWith("Total: "));
}

void TestDevicesTab::withoutHistory_data()
{
    QTest::addColumn<QByteArray>("content"); // of the database file; null: no file
    QTest::addColumn<QString>("says");
    QTest::newRow("no history yet") << QByteArray() << "No usage history has been recorded yet.";
    QTest::newRow("not a database") << QByteArray(4096, 'x') << "The usage history cannot be read: ";
}

void TestDevicesTab::withoutHistory()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, says);
    const QString path = QDir(dir->path()).filePath("other.db");
    if (!content.isNull()) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    TDevicesTab tab(db, dir->path());
    tab.SetToday(kToday);
    tab.Reload();
    QVERIFY(Loaded(tab));
    QVERIFY(tab.Report()); // the good history first: the message replaces a table
    TDevicesTab other(path, dir->path());
    other.Reload();
    QVERIFY(Loaded(other));
    QVERIFY(!other.Report());
    auto *pages = other.findChild<QStackedWidget *>("DevicePages");
    QCOMPARE(pages->currentWidget()->objectName(), QStringLiteral("MessageLabel"));
    QVERIFY2(other.findChild<QLabel *>("MessageLabel")->text().startsWith(says),
             qPrintable(other.findChild<QLabel *>("MessageLabel")->text()));
    QVERIFY(!other.findChild<QPushButton *>("NameButton")->isEnabled());
}

void TestDevicesTab::nameWritesSettings()
{
    TDevicesTab tab(db, dir->path());
    tab.SetToday(kToday);
    tab.Reload();
    QVERIFY(Loaded(tab));
    QTableWidget *grid = Grid(tab);
    auto *name = tab.findChild<QPushButton *>("NameButton");
    // Only a device with a MAC can be named.
    for (const QString &key : {kPrinter, QStringLiteral("unattributed")}) {
        grid->selectRow(RowOf(grid, key));
        QVERIFY2(!name->isEnabled(), qPrintable(key));
    }
    grid->selectRow(RowOf(grid, kLaptop));
    QVERIFY(name->isEnabled());
    name->click();
    auto *dialog = tab.findChild<TDeviceNameDialog *>("DeviceNameDialog");
    QVERIFY(dialog);
    auto *edit = dialog->findChild<QLineEdit *>("NameEdit");
    QCOMPARE(edit->text(), kLaptop); // the current name
    edit->setText(QStringLiteral("  Study laptop "));
    dialog->findChild<QDialogButtonBox *>("ButtonBox")->button(QDialogButtonBox::Ok)->click();
    QTRY_VERIFY(!tab.findChild<TDeviceNameDialog *>("DeviceNameDialog"));
    QCOMPARE(ReadDevicesSettings(dir->path()).Names.at(kLaptop), QStringLiteral("Study laptop"));
    QCOMPARE(grid->item(RowOf(grid, kLaptop), TDevicesTab::Name)->text(), QStringLiteral("Study laptop"));
    // The others' names are kept.
    QCOMPARE(ReadDevicesSettings(dir->path()).Names.at(kPhone), QStringLiteral("Phone"));

    // An empty name gives the device back to the other sources of names: here, its MAC.
    grid->selectRow(RowOf(grid, kPhone));
    name->click();
    dialog = tab.findChild<TDeviceNameDialog *>("DeviceNameDialog");
    QVERIFY(dialog);
    QCOMPARE(dialog->findChild<QLineEdit *>("NameEdit")->text(), QStringLiteral("Phone"));
    dialog->findChild<QLineEdit *>("NameEdit")->clear();
    dialog->findChild<QDialogButtonBox *>("ButtonBox")->button(QDialogButtonBox::Ok)->click();
    QTRY_VERIFY(!tab.Loading() && tab.Report() && RowOf(Grid(tab), kPhone) >= 0 &&
                Grid(tab)->item(RowOf(Grid(tab), kPhone), TDevicesTab::Name)->text() == kPhone);
    QCOMPARE(ReadDevicesSettings(dir->path()).Names.count(kPhone), 0u);
}

void TestDevicesTab::nameRefused()
{
    // A settings folder under a file: no one, root included, can write tarnwick.ini there.
    const QString file = QDir(dir->path()).filePath("a-file");
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    const QString folder = file + "/settings";
    TDevicesTab tab(db, folder);
    tab.SetToday(kToday);
    tab.Reload();
    QVERIFY(Loaded(tab));
    QTableWidget *grid = Grid(tab);
    grid->selectRow(RowOf(grid, kLaptop));
    tab.findChild<QPushButton *>("NameButton")->click();
    auto *dialog = tab.findChild<TDeviceNameDialog *>("DeviceNameDialog");
    QVERIFY(dialog);
    dialog->findChild<QLineEdit *>("NameEdit")->setText("Laptop");
    dialog->findChild<QDialogButtonBox *>("ButtonBox")->button(QDialogButtonBox::Ok)->click();
    auto *box = dialog->findChild<QMessageBox *>("NameError");
    QVERIFY(box);
    QString expected;
    QVERIFY(!SetDeviceName(folder, kLaptop, "Laptop", expected));
    QCOMPARE(box->text(), expected);
    QVERIFY(dialog->isVisible()); // stays open to be mended or cancelled
    QCOMPARE(grid->item(RowOf(grid, kLaptop), TDevicesTab::Name)->text(), kLaptop);
    box->close();
    dialog->reject();
}

void TestDevicesTab::trayToolTip()
{
    WindowFixture f;
    f.Tick();
    const QString plan = f.gui->TrayIcon1->toolTip();
    QVERIFY(plan.startsWith("Tarnwick"));

    // Nothing received yet, or nothing with traffic: the plan's lines alone.
    LiveDevices quiet;
    quiet.Interval = 5;
    quiet.Devices = {{kLaptop, kLaptop, "Laptop", {}, 0, 0}};
    f.gui->ShowDevices(quiet);
    QCOMPARE(f.gui->TrayIcon1->toolTip(), plan);
    f.gui->ShowDevices(LiveDevices{});
    QCOMPARE(f.gui->TrayIcon1->toolTip(), plan);

    LiveDevices busy;
    busy.Interval = 5;
    busy.Devices = {
        {"unattributed", "", "unattributed", {}, 9000000, 0}, // the gateway's own: no device
        {kTv, kTv, "Living room TV", {}, 1258291, 0},
        {kLaptop, kLaptop, "Laptop of the family's eldest daughter", {}, 300000, 48000},
        {kPhone, kPhone, "Phone", {}, 900, 50},
        {kPrinter, "", "", {kPrinter}, 10, 0},
        {"02:11:22:33:44:09", "02:11:22:33:44:09", "Quiet", {}, 0, 0},
    };
    f.gui->ShowDevices(busy);
    QCOMPARE(f.gui->TrayIcon1->toolTip(),
             plan + "\nLiving room TV 1.2 MB/s\nLaptop of the fam\u2026 340 KB/s\nPhone 950 B/s");
    // The next tick keeps them below the plan's lines.
    f.Tick();
    QVERIFY(f.gui->TrayIcon1->toolTip().endsWith("\nPhone 950 B/s"));
    // Fewer than three busy devices: fewer lines.
    busy.Devices.resize(3);
    f.gui->ShowDevices(busy);
    QVERIFY(f.gui->TrayIcon1->toolTip().endsWith("\nLiving room TV 1.2 MB/s\nLaptop of the fam\u2026 340 KB/s"));
}

void TestDevicesTab::liveRatesOnToday()
{
    WindowFixture f;
    SetSettingsDirectory(dir->path()); // the fixture's program folder moved it
    WriteDevicesIni(dir->path());
    LiveDevices live;
    live.Interval = 5;
    live.Devices = {{kLaptop, kLaptop, "Laptop", {}, 1048576, 52429}, {"unattributed", "", "unattributed", {}, 2048, 0}};
    f.gui->ShowDevices(live); // before the window is open: it gets the latest when it opens
    THistoryWindow *w = ShowHistoryWindow(f.gui.get(), db);
    TDevicesTab *tab = w->Devices();
    tab->SetToday(kToday);
    tab->SetPeriod(TDevicesTab::Period::Today);
    tab->Reload();
    QVERIFY(Loaded(*tab));
    QTableWidget *grid = Grid(*tab);
    QVERIFY(!grid->isColumnHidden(TDevicesTab::Now));
    QCOMPARE(grid->item(RowOf(grid, kLaptop), TDevicesTab::Now)->text(), QStringLiteral("1.1 MB/s"));
    QCOMPARE(grid->item(RowOf(grid, "unattributed"), TDevicesTab::Now)->text(), QStringLiteral("2.0 KB/s"));
    QCOMPARE(grid->item(RowOf(grid, kPhone), TDevicesTab::Now)->text(), QString()); // no figure for it now
    // Later figures reach the open window.
    live.Devices[0].DownRate = 4096;
    live.Devices[0].UpRate = 0;
    f.gui->ShowDevices(live);
    QCOMPARE(grid->item(RowOf(grid, kLaptop), TDevicesTab::Now)->text(), QStringLiteral("4.0 KB/s"));
    // Rates are of now: no column over a week.
    tab->SetPeriod(TDevicesTab::Period::Week);
    tab->Reload();
    QVERIFY(Loaded(*tab));
    QVERIFY(Grid(*tab)->isColumnHidden(TDevicesTab::Now));
    delete w;
}

// Shown on today, the tab reads the period again by itself: the new minute's bytes appear, the
// table stays on screen meanwhile, and the row chosen stays chosen. Over a period that is past,
// or hidden, it reads nothing.
void TestDevicesTab::refreshesTodayQuietly()
{
    TDevicesTab tab(db, dir->path());
    tab.SetToday(kToday);
    tab.SetPeriod(TDevicesTab::Period::Today);
    tab.SetRefreshInterval(50);
    tab.show();
    QVERIFY(Loaded(tab));
    QTableWidget *grid = Grid(tab);
    auto *pages = tab.findChild<QStackedWidget *>("DevicePages");
    const std::int64_t before = grid->item(RowOf(grid, kPhone), TDevicesTab::Down)->data(Qt::UserRole).toLongLong();
    grid->selectRow(RowOf(grid, kPhone));

    DeviceHistory(db).Add(kToday, 23, {{kPhone, 3000000, 0, {"192.168.0.11"}}});
    std::vector<QWidget *> shown; // what the tab showed while it read again
    QVERIFY(QTest::qWaitFor([&] {
        shown.push_back(pages->currentWidget());
        const int phone = RowOf(grid, kPhone);
        return phone >= 0 && grid->item(phone, TDevicesTab::Down)->data(Qt::UserRole).toLongLong() == before + 3000000;
    }, 10000));
    QVERIFY(std::all_of(shown.begin(), shown.end(), [grid](QWidget *w) { return w == grid; }));
    QVERIFY(!grid->selectedItems().isEmpty());
    QCOMPARE(grid->item(grid->selectedItems().first()->row(), TDevicesTab::Name)->data(Qt::UserRole).toString(), kPhone);

    // Days long past: what they show is not read again.
    tab.SetToday(kToday.addDays(30));
    tab.SetCustomDays(kToday.addDays(-2), kToday);
    tab.SetPeriod(TDevicesTab::Period::Custom);
    QVERIFY(Loaded(tab));
    const std::int64_t past = ColumnBytes(grid, TDevicesTab::Down);
    DeviceHistory(db).Add(kToday, 22, {{kPhone, 1000000, 0, {"192.168.0.11"}}});
    QTest::qWait(400);
    QCOMPARE(ColumnBytes(grid, TDevicesTab::Down), past);
    tab.Reload(); // the button reads it
    QVERIFY(Loaded(tab));
    QCOMPARE(ColumnBytes(grid, TDevicesTab::Down), past + 1000000);
}

QTEST_MAIN(TestDevicesTab)
#include "tst_devicestab.moc"
