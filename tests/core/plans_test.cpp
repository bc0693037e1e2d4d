// The plan catalogue: names with their fallback, the figures of one plan read afresh and trimmed,
// and the stored selection against the list.
#include "monitor/core/Plans.h"
#include "monitor/core/Settings.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

// Checks how plan names, plan figures and the stored selection are read from ini files that each
// test writes into its own temporary directory. Names depend on the count in [General], while
// figures come straight from the section of the given index and stay text. The last test adds a
// settings file and loads both together, since the selection is valid only against the list of
// names.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

using namespace tarnwick;

namespace {

class PlanCatalogue : public ::testing::Test {
protected:
    // Each call replaces the whole file, so a second Write shows whether figures are read again.
    void Write(const QByteArray &text, const char *name = "plans.ini") const
    {
        QFile f(Dir() + QString::fromLatin1(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    QString Dir() const { return tmp_.path() + QLatin1Char('/'); }
    QTemporaryDir tmp_;
};

TEST_F(PlanCatalogue, MissingFileGivesNoPlansAndZeroFigures)
{
    EXPECT_TRUE(ReadPlanNames(Dir()).isEmpty());
    const PlanValues v = ReadPlanValues(0, Dir());
    EXPECT_EQ(v.Recharge, QStringLiteral("0"));
    EXPECT_EQ(v.Max, QStringLiteral("0"));
    EXPECT_EQ(v.Throttle, QStringLiteral("0"));
}

TEST_F(PlanCatalogue, CountBeyondTheSectionsReadsTheFallbacks)
{
    // The lower-case section and key must still be found. The count promises two plans but only
    // Plan0 exists, so the second name is the fallback text. Trimming takes the control character
    // after 12.5 along with the blanks and the tab.
    Write("[general]\nplanscount=2\n[Plan0]\nName=Home 200\nRecharge= \t12.5 \x01\nMax=\nThrottle=61,6\n");
    EXPECT_EQ(ReadPlanNames(Dir()), QStringList({QStringLiteral("Home 200"), QStringLiteral("error reading file")}));
    const PlanValues first = ReadPlanValues(0, Dir());
    EXPECT_EQ(first.Recharge, QStringLiteral("12.5"));
    EXPECT_EQ(first.Max, QString());           // present and empty: an empty box
    EXPECT_EQ(first.Throttle, QStringLiteral("61,6")); // copied as text, not checked
    // An absent key reads as "0", unlike the empty Max above, which stays empty.
    const PlanValues second = ReadPlanValues(1, Dir());
    EXPECT_EQ(second.Recharge, QStringLiteral("0"));
    EXPECT_EQ(second.Max, QStringLiteral("0"));
    EXPECT_EQ(second.Throttle, QStringLiteral("0"));
}

TEST_F(PlanCatalogue, FiguresAreReadAfreshAndCountsMustBeWholeNumbers)
{
    Write("[General]\nPlansCount=1\n[Plan0]\nMax=92.4\n");
    EXPECT_EQ(ReadPlanValues(0, Dir()).Max, QStringLiteral("92.4"));
    // 1.5 is no whole number, so there are no names, yet the figures of Plan0 are still read
    // because they do not depend on the count.
    Write("[General]\nPlansCount=1.5\n[Plan0]\nMax=255\n");
    EXPECT_EQ(ReadPlanValues(0, Dir()).Max, QStringLiteral("255"));
    EXPECT_TRUE(ReadPlanNames(Dir()).isEmpty());
    EXPECT_EQ(TrimPlanText(QStringLiteral("\r\n 4 \t")), QStringLiteral("4"));
}

TEST_F(PlanCatalogue, StoredSelectionOnlyWithinTheList)
{
    Write("[General]\nPlansCount=2\n[Plan0]\nName=a\n[Plan1]\nName=b\n");
    // With two plans the valid indexes are 0 and 1. No stored value selects the first plan; 2 and
    // -1 lie outside and give -1, no selection.
    const struct {
        const char *settings;
        int index;
    } cases[] = {{"", 0}, {"[System]\nPlan=1\n", 1}, {"[System]\nplan=2\n", -1}, {"[System]\nPlan=-1\n", -1}};
    for (const auto &tc : cases) {
        // The first case writes an empty file, which stands for settings without a stored plan.
        Write(tc.settings, "tarnwick.ini");
        MonitorState state;
        OptionsView view;
        LoadSettings(state, view, 45000.0, Dir(), QLocale::c());
        EXPECT_EQ(view.PlanNames, QStringList({QStringLiteral("a"), QStringLiteral("b")}));
        EXPECT_EQ(view.PlanIndex, tc.index) << tc.settings;
    }
}

} // namespace
