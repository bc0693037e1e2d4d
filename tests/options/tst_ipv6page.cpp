// The IPv6 page: what it accepts into its lists and how it says no, that a list edit reaches the
// counting at once, and that the acceptance applies its two choices and writes [IPv6].
#include "support/OptionsFixture.h"

#include "monitor/core/Ipv6Settings.h"
#include "monitor/options/Ipv6Page.h"
#include "platform/IniFile.h"

#include <QLabel>
#include <QTest>

#include <arpa/inet.h>

using namespace tarnwick;
using tarnwick::test::Controls;
using tarnwick::test::OptionsFixture;
using tarnwick::test::Items;

namespace {

// Drives the IPv6 page through a real options form and checks three places where an entry shows
// up: the list widget, the texts in form.State, and the prefix sets used for counting. Page
// gathers the controls of a form, and InSet asks a set whether it covers one address. An edit to a
// list is expected in the state at once, whereas the two check boxes count only after Button1.
// Settings must be in tarnwick.ini before the form is constructed, because the tests look at the
// loaded values straight afterwards.
bool InSet(const PrefixSet &set, const char *address)
{
    // An IPv6 address takes 16 bytes, which inet_pton stores in network order; ReadIpv6 turns them
    // into the value the set compares. Callers pass a plain literal, without prefix length or
    // zone.
    unsigned char b[16];
    ::inet_pton(AF_INET6, address, b);
    return set.Contains(ReadIpv6(b));
}

// The controls of the page as typed pointers, found by object name. They belong to the form, so a
// Page is declared after its form and must not be used once that is gone.
struct Page {
    explicit Page(QWidget *form) : Self(form->findChild<Ipv6Page *>(QStringLiteral("Ipv6Page")))
    {
        auto find = [&](auto *&to, const char *name) {
            // The wanted class comes from the pointer passed in: for a QCheckBox *& the search is
            // findChild<QCheckBox *>, so a control has to match in both name and class.
            to = Self->findChild<std::remove_reference_t<decltype(*to)> *>(QString::fromLatin1(name));
            // Puts the name of the absent control into the failure text.
            QVERIFY2(to, name);
        };
        find(CountIpv6Box, "CountIpv6Box");
        find(AdapterPrefixesBox, "AdapterPrefixesBox");
        find(LocalList, "LocalList");
        find(IgnoredList, "IgnoredList");
        find(LocalEdit, "LocalEdit");
        find(IgnoredEdit, "IgnoredEdit");
        find(AddLocalButton, "AddLocalButton");
        find(DeleteLocalButton, "DeleteLocalButton");
        find(AddIgnoredButton, "AddIgnoredButton");
        find(DeleteIgnoredButton, "DeleteIgnoredButton");
        find(MessageLabel, "MessageLabel");
    }
    Ipv6Page *Self;
    QCheckBox *CountIpv6Box, *AdapterPrefixesBox;
    QListWidget *LocalList, *IgnoredList;
    QLineEdit *LocalEdit, *IgnoredEdit;
    QPushButton *AddLocalButton, *DeleteLocalButton, *AddIgnoredButton, *DeleteIgnoredButton;
    QLabel *MessageLabel;
};

} // namespace

class TestIpv6Page : public QObject {
    Q_OBJECT
private slots:
    void addsTheCanonicalTextOrSaysWhatIsWrong_data();
    void addsTheCanonicalTextOrSaysWhatIsWrong();
    void listEditsReachTheCountingAtOnce();
    void showsTheLoadedSectionAndTheAcceptanceWritesIt();
};

// The texts of a row are entered one after another, and the expectations hold after the last one.
void TestIpv6Page::addsTheCanonicalTextOrSaysWhatIsWrong_data()
{
    QTest::addColumn<bool>("local");
    QTest::addColumn<QStringList>("typed");
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QString>("message"); // a part of it; empty: no message
    QTest::addColumn<QString>("leftInEdit");

    QTest::newRow("prefix, written in capitals") << true << QStringList{"2001:DB8:17:A00::/56"}
                                                 << QStringList{"2001:db8:17:a00::/56"} << "" << "";
    // A length of 56 keeps three whole groups and the high byte of the fourth: 0aff becomes 0a00,
    // and the ::1 at the end goes too.
    QTest::newRow("host bits are cleared") << true << QStringList{"2001:db8:17:aff::1/56"}
                                           << QStringList{"2001:db8:17:a00::/56"} << "" << "";
    // An address typed without a length is listed without one; no /128 is added.
    QTest::newRow("blanks around are dropped") << false << QStringList{"  2001:db8::53 "}
                                               << QStringList{"2001:db8::53"} << "" << "";
    // The second text is another spelling of the same prefix, so the comparison must work on the
    // canonical form and not on what was typed. A refused text stays in the box for correction.
    QTest::newRow("the same prefix twice") << true << QStringList{"2001:db8:17:a00::/56", "2001:db8:17:a00:0::/56"}
                                           << QStringList{"2001:db8:17:a00::/56"} << "already in the list"
                                           << "2001:db8:17:a00:0::/56";
    // The wording depends on the list: here it speaks of a prefix, for the ignored list of an
    // address or prefix.
    QTest::newRow("an IPv4 address") << true << QStringList{"192.168.0.5"} << QStringList{}
                                     << "\"192.168.0.5\" is not an IPv6 prefix" << "192.168.0.5";
    QTest::newRow("length past 128") << false << QStringList{"2001:db8::/129"} << QStringList{}
                                     << "is not an IPv6 address or prefix" << "2001:db8::/129";
    // The expected part is not what was typed, so the message itself has to carry this address.
    QTest::newRow("a zone") << false << QStringList{"fe80::1%eth0"} << QStringList{} << "2001:db8::53"
                            << "fe80::1%eth0";
    // An empty box is no mistake: nothing is listed and nothing is said.
    QTest::newRow("nothing typed") << true << QStringList{""} << QStringList{} << "" << "";
}

void TestIpv6Page::addsTheCanonicalTextOrSaysWhatIsWrong()
{
    QFETCH(bool, local);
    QFETCH(QStringList, typed);
    QFETCH(QStringList, listed);
    QFETCH(QString, message);
    QFETCH(QString, leftInEdit);
    OptionsFixture f;
    TfrmMain form(f.Options());
    Page page(&form);
    QLineEdit *edit = local ? page.LocalEdit : page.IgnoredEdit;
    for (const QString &text : typed) {
        edit->setText(text);
        (local ? page.AddLocalButton : page.AddIgnoredButton)->click();
    }
    QCOMPARE(Items(local ? page.LocalList : page.IgnoredList), listed);
    // The state holds the same canonical texts in the same order as the widget.
    QCOMPARE(local ? form.State.Ipv6LocalPrefixes : form.State.Ipv6IgnoredPrefixes, listed);
    // An entry must not slip into the other list.
    QCOMPARE(Items(local ? page.IgnoredList : page.LocalList), QStringList{});
    if (message.isEmpty())
        QCOMPARE(page.MessageLabel->text(), QString());
    else
        QVERIFY2(page.MessageLabel->text().contains(message), qPrintable(page.MessageLabel->text()));
    QCOMPARE(edit->text(), leftInEdit);
    // Typing again takes the message away.
    if (!message.isEmpty()) {
        // setText left the cursor at the end, so Backspace really removes a character. Rows with a
        // message all leave text in the box.
        QTest::keyClick(edit, Qt::Key_Backspace);
        QCOMPARE(page.MessageLabel->text(), QString());
    }
}

void TestIpv6Page::listEditsReachTheCountingAtOnce()
{
    OptionsFixture f;
    TfrmMain form(f.Options());
    Page page(&form);
    page.LocalEdit->setText("2001:db8:17:a00::/56");
    QTest::keyClick(page.LocalEdit, Qt::Key_Return); // Enter adds, as the button does
    page.IgnoredEdit->setText("2001:db8:bad::/48");
    page.AddIgnoredButton->click();
    // The fourth group a42 shares its high byte 0a with a00, so the address lies inside the /56.
    // Button1 has not been pressed: the set followed the list edit alone.
    QVERIFY(InSet(form.State.Ipv6LocalSet, "2001:db8:17:a42::1"));
    QVERIFY(InSet(form.State.Ipv6IgnoredSet, "2001:db8:bad:1::1"));

    page.DeleteLocalButton->click(); // nothing selected: nothing happens
    QCOMPARE(Items(page.LocalList), QStringList{"2001:db8:17:a00::/56"});
    page.LocalList->setCurrentRow(0);
    page.DeleteLocalButton->click();
    QCOMPARE(Items(page.LocalList), QStringList{});
    QVERIFY(form.State.Ipv6LocalPrefixes.isEmpty());
    // Deleting must take the prefix out of the set as well as out of the list of texts.
    QVERIFY(!InSet(form.State.Ipv6LocalSet, "2001:db8:17:a42::1"));
    page.IgnoredList->setCurrentRow(0);
    page.DeleteIgnoredButton->click();
    QVERIFY(!InSet(form.State.Ipv6IgnoredSet, "2001:db8:bad:1::1"));
}

void TestIpv6Page::showsTheLoadedSectionAndTheAcceptanceWritesIt()
{
    OptionsFixture f;
    f.WriteAutoAcceptSettings();
    // Adds the section to the file written just before; both steps precede the form, which shows
    // these values from its construction on.
    IniFile ini(f.Dir() + "tarnwick.ini");
    ini.WriteString("IPv6", "count", "0");
    ini.WriteString("IPv6", "localcount", "2");
    ini.WriteString("IPv6", "local0", "2001:db8:17:a00::/56");
    ini.WriteString("IPv6", "local1", "2001:db8:99::/48");
    ini.WriteString("IPv6", "ignoredcount", "1");
    ini.WriteString("IPv6", "ignored0", "2001:db8::53");
    TfrmMain form(f.Options());
    Controls ui(&form);
    Page page(&form);
    // Index 3 is the fourth tab, right behind the three pages of the form itself.
    QCOMPARE(ui.PageControl1->indexOf(page.Self), 3);
    QVERIFY(!page.CountIpv6Box->isChecked());
    QVERIFY(page.AdapterPrefixesBox->isChecked()); // absent: on
    QCOMPARE(Items(page.LocalList), (QStringList{"2001:db8:17:a00::/56", "2001:db8:99::/48"}));
    QCOMPARE(Items(page.IgnoredList), QStringList{"2001:db8::53"});
    QVERIFY(!form.State.CountIpv6);

    // The choices count from the acceptance on, not from the click.
    page.CountIpv6Box->setChecked(true);
    page.AdapterPrefixesBox->setChecked(false);
    QVERIFY(!form.State.CountIpv6);
    // Removes 2001:db8:99::/48, so the saved section must go down from two local entries to one,
    // with local0 still the first prefix.
    page.LocalList->setCurrentRow(1);
    page.DeleteLocalButton->click();
    ui.Button1->click();
    QVERIFY(f.HandlerErrors.isEmpty());
    QVERIFY(form.State.CountIpv6);
    QVERIFY(!form.State.Ipv6UseAdapterPrefixes);

    // Opened after the acceptance, so that it shows what was written and not the object used to
    // prepare the file.
    const IniFile saved(f.Dir() + "tarnwick.ini");
    QCOMPARE(saved.ReadString("IPv6", "count", ""), QStringLiteral("1"));
    QCOMPARE(saved.ReadString("IPv6", "adapterprefixes", ""), QStringLiteral("0"));
    QCOMPARE(saved.ReadString("IPv6", "localcount", ""), QStringLiteral("1"));
    QCOMPARE(saved.ReadString("IPv6", "local0", ""), QStringLiteral("2001:db8:17:a00::/56"));
    QCOMPARE(saved.ReadString("IPv6", "ignoredcount", ""), QStringLiteral("1"));
    QCOMPARE(saved.ReadString("System", "use192", ""), QStringLiteral("1")); // the form's own keys as before
}

QTEST_MAIN(TestIpv6Page)
#include "tst_ipv6page.moc"
