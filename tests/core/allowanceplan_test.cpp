// The plan kind and the monthly allowance's figures as texts of the settings file and of the plan
// catalogue: what each text reads as, what a file without the section is, and a round trip.
#include "monitor/core/AllowancePlan.h"
#include "monitor/core/Notices.h"
#include "platform/IniFile.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <functional>
#include <QTemporaryDir>

// Checks the allowance texts in two stages: tables of single values go straight through the parse
// and format functions, then whole ini files go through the load, save and catalogue functions.
// The file tests write their text into a temporary directory, load it, and compare the result with
// a plan built from the defaults plus the fields expected to change. Reports of unusable values
// collect in the one Notices instance, which outlives a load, so the test that counts them clears
// it first. The last test reads the sample catalogue of the source tree instead.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

using namespace tarnwick;

namespace {

// A gigabyte is decimal here: the tables expect "12.5" to read as 12500000000 bytes, so a power of
// 1024 would fail them.
constexpr std::int64_t GB = kBytesPerGb;

TEST(AllowanceTexts, Kinds)
{
    // Case and outer blanks are ignored, but the whole text must match: "allowances" and "monthly
    // allowance" fall back to Bucket like any unknown word.
    const struct {
        const char *text;
        PlanKind kind;
    } cases[] = {
        {"allowance", PlanKind::MonthlyAllowance}, {" Monthly ", PlanKind::MonthlyAllowance},
        {"ALLOWANCE", PlanKind::MonthlyAllowance}, {"bucket", PlanKind::Bucket},
        {"", PlanKind::Bucket},                    {"allowances", PlanKind::Bucket},
        {"monthly allowance", PlanKind::Bucket},
    };
    for (const auto &c : cases) EXPECT_EQ(ParsePlanKind(QString::fromLatin1(c.text)), c.kind) << c.text;
    // Whatever word PlanKindText writes must be one ParsePlanKind knows, or a saved monthly plan
    // would come back as a bucket.
    for (PlanKind kind : {PlanKind::Bucket, PlanKind::MonthlyAllowance}) EXPECT_EQ(ParsePlanKind(PlanKindText(kind)), kind);
}

TEST(AllowanceTexts, BillingDays)
{
    // An empty optional means the text cannot be used. Whole days from 1 to 31 are taken even
    // though short months lack the later ones, and "007" is refused although its value would be in
    // range.
    const struct {
        const char *text;
        std::optional<int> day;
    } cases[] = {
        {"1", 1},  {"15", 15},   {" 28 ", 28},         {"last", kLastDayOfMonth}, {"LAST", kLastDayOfMonth},
        {"29", 29}, {"30", 30},  {"31", 31},           {"0", {}},                 {"32", {}},
        {"-1", {}}, {"1.5", {}}, {"", {}},             {"last day", {}},          {"007", {}},
        {"abc", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(ParseBillingDay(QString::fromLatin1(c.text)), c.day) << c.text;
    for (int day : {1, 28, 29, 31, kLastDayOfMonth}) EXPECT_EQ(ParseBillingDay(BillingDayText(day)), day);
}

TEST(AllowanceTexts, FreeHours)
{
    // Times are minutes after midnight, so 23:00 is 23 * 60 = 1380 and 07:00 is 420; past midnight
    // the length is 1440 - 1380 + 420 = 480. There are three outcomes: a window, an empty
    // FreeHours for a blank text, "none" or "off", and no value at all for a malformed text.
    const struct {
        const char *text;
        std::optional<FreeHours> free;
        int minutesPerDay;
    } cases[] = {
        {"23:00-07:00", FreeHours{1380, 420}, 480}, // past midnight
        {"02:00-08:00", FreeHours{120, 480}, 360},
        {" 2:30 - 6:00 ", FreeHours{150, 360}, 210},
        {"00:00-23:59", FreeHours{0, 1439}, 1439},
        {"07:00-07:00", FreeHours{420, 420}, 0}, // no length: no window
        {"", FreeHours{}, 0},
        {"none", FreeHours{}, 0},
        {"OFF", FreeHours{}, 0},
        {"24:00-07:00", {}, 0},
        {"23:60-01:00", {}, 0},
        {"23:00", {}, 0},
        {"23:00-07:00-08:00", {}, 0},
        {"11pm-7am", {}, 0},
        {"23.00-07.00", {}, 0},
    };
    for (const auto &c : cases) {
        const auto free = ParseFreeHours(QString::fromLatin1(c.text));
        EXPECT_EQ(free, c.free) << c.text;
        // Refused texts have no window to measure; the 0 in their rows is never compared.
        if (free) {
            EXPECT_EQ(free->MinutesPerDay(), c.minutesPerDay) << c.text;
        }
    }

    const FreeHours night{1380, 420};
    EXPECT_EQ(FreeHoursText(night), QStringLiteral("23:00-07:00"));
    EXPECT_EQ(FreeHoursText(FreeHours{}), QString());
    // The start minute is inside and the end minute outside. That gives 60 free minutes from 1380
    // to 1439 and 420 from 0 to 419, the same 480 that MinutesPerDay reports.
    const struct {
        int minute;
        bool free;
    } minutes[] = {{1379, false}, {1380, true}, {1439, true}, {0, true}, {419, true}, {420, false}, {720, false}};
    for (const auto &m : minutes) EXPECT_EQ(night.Contains(m.minute), m.free) << m.minute;
    // Without a window not even midnight may count as free.
    EXPECT_FALSE(FreeHours{}.Contains(0));
}

TEST(AllowanceTexts, Gigabytes)
{
    // Point and comma both serve as the decimal mark, and digits may be missing on one side of it
    // but not on both. The upper limit of 1000000 GB is itself allowed. Zero parses here, although
    // the settings loader reports an allowance of 0 as unusable.
    const struct {
        const char *text;
        std::optional<std::int64_t> bytes;
    } cases[] = {
        {"100", 100 * GB},      {"12.5", 12500000000},  {"12,5", 12500000000}, {" 0.25 ", 250000000},
        {".5", 500000000},      {"7.", 7 * GB},         {"0", 0},              {"1000000", 1000000 * GB},
        {"1000001", {}},        {"-1", {}},             {"1e3", {}},           {"", {}},
        {"abc", {}},            {"1.2.3", {}},          {"100 GB", {}},        {"1 000", {}},
        {".", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(ParseGigabytes(QString::fromLatin1(c.text)), c.bytes) << c.text;

    // The text is rounded to three decimals and loses its trailing zeros: 1234567890 bytes are
    // 1.23456789 GB and become "1.235". Finer amounts therefore do not survive a trip through this
    // text.
    const struct {
        std::int64_t bytes;
        const char *text;
    } texts[] = {{100 * GB, "100"}, {12500000000, "12.5"}, {1234567890, "1.235"}, {0, "0"}, {250000000, "0.25"}};
    for (const auto &t : texts) EXPECT_EQ(GigabytesText(t.bytes), QString::fromLatin1(t.text)) << t.bytes;
}

// Each test gets a fixture object and so a fresh temporary directory, which keeps the files of one
// test from reaching another.
class AllowanceFiles : public ::testing::Test {
protected:
    // Replaces the whole file, so sections from an earlier call or an earlier save are gone
    // afterwards.
    void Write(const QByteArray &text, const char *name) const
    {
        QFile f(Dir() + QString::fromLatin1(name));
        // A failed ASSERT returns from Write only; the failure is recorded, but the calling test
        // runs on.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The bytes are sure to be in the file once f closes at the end of this function, before
        // the caller loads it.
        f.write(text);
    }
    // Ends in a slash because file names are appended directly.
    QString Dir() const { return tmp_.path() + QLatin1Char('/'); }
    QTemporaryDir tmp_;
};

TEST_F(AllowanceFiles, SettingsWithoutTheSectionAreABucket)
{
    EXPECT_EQ(LoadAllowancePlan(Dir()), AllowancePlan{}); // no file at all
    // The file exists now but has no [Allowance] section; keys of other sections, Plan=2 among
    // them, must not influence the plan.
    Write("[System]\nadapter=1\nPlan=2\nfaprecharge=6144\nfapmaxonp=144703488\ntsht=96468992\nlastshut=40000.5\n"
          "[LANIPS]\nIP0=192.168.1.10\n",
          "tarnwick.ini");
    const AllowancePlan plan = LoadAllowancePlan(Dir());
    EXPECT_EQ(plan, AllowancePlan{});
    // Comparing with AllowancePlan{} would still pass if the defaults themselves changed, so these
    // lines pin them down.
    EXPECT_EQ(plan.Kind, PlanKind::Bucket);
    EXPECT_TRUE(plan.UploadsCount);
    EXPECT_FALSE(plan.Free.Any());
}

TEST_F(AllowanceFiles, MalformedValuesGiveTheirDefaults)
{
    // Each key falls back alone: "lots", hour 25 and 30 February are unusable, while the kind and
    // day 31 are kept. The 10 GB of top-ups go too, because their cycle is not a date.
    Write("[Allowance]\nkind=allowance\nallowance=lots\nbillingday=31\nuploads=1\nfreehours=25:00-07:00\n"
          "topupcycle=2024-02-30\ntopups=10\n",
          "tarnwick.ini");
    AllowancePlan expected;
    expected.Kind = PlanKind::MonthlyAllowance;
    expected.BillingDay = 31;
    EXPECT_EQ(LoadAllowancePlan(Dir()), expected);

    // Top-ups without the cycle they were bought in cannot be placed: none.
    Write("[Allowance]\nkind=allowance\ntopups=10\n", "tarnwick.ini");
    EXPECT_EQ(LoadAllowancePlan(Dir()).TopUpBytes, 0);
}

TEST_F(AllowanceFiles, SaveAndLoadRoundTripLeavingTheOtherSections)
{
    Write("[System]\nadapter=1\nPlan=2\n", "tarnwick.ini");
    AllowancePlan plan;
    plan.Kind = PlanKind::MonthlyAllowance;
    plan.AllowanceBytes = 12500000000;
    plan.BillingDay = kLastDayOfMonth;
    // Uploads count by default, so only false shows that this key is really saved.
    plan.UploadsCount = false;
    plan.Free = FreeHours{1380, 420};
    plan.TopUpCycle = QDate(2024, 2, 29);
    plan.TopUpBytes = 5 * GB;
    SaveAllowancePlan(plan, Dir());
    EXPECT_EQ(LoadAllowancePlan(Dir()), plan);

    // A round trip cannot show a wrong spelling that writer and reader share, so the raw texts are
    // checked as well.
    const IniFile ini(Dir() + QStringLiteral("tarnwick.ini"));
    EXPECT_EQ(ini.ReadString("Allowance", "billingday", ""), QStringLiteral("last"));
    EXPECT_EQ(ini.ReadString("Allowance", "freehours", ""), QStringLiteral("23:00-07:00"));
    EXPECT_EQ(ini.ReadString("System", "adapter", ""), QStringLiteral("1"));
    EXPECT_EQ(ini.ReadString("System", "Plan", ""), QStringLiteral("2"));

    // A bucket with no window and no top-ups reads back the same too.
    AllowancePlan bucket;
    bucket.AllowanceBytes = 100 * GB;
    bucket.BillingDay = 15;
    // This save goes over the file of the monthly plan. Its free hours, top-ups and uploads=0 must
    // be replaced or removed, or they would reappear in the bucket.
    SaveAllowancePlan(bucket, Dir());
    EXPECT_EQ(LoadAllowancePlan(Dir()), bucket);
}

TEST_F(AllowanceFiles, CataloguePlansWithAKind)
{
    // The count says five but only Plan0 to Plan3 exist, so index 4 is within the count and still
    // has no section.
    Write("[General]\nPlansCount=5\n"
          "[Plan0]\nName=Home\nRecharge=4\nMax=92\nThrottle=61\n"
          "[Plan1]\nName=Old\nKind=bucket\nAllowance=100\n"
          "[Plan2]\nName=Sky 150\nKind=allowance\nAllowance=150,5\nBillingDay=last\nUploads=0\nFreeHours=23:00-05:00\n"
          "[Plan3]\nName=Odd\nKind=Monthly\nAllowance=many\nBillingDay=30\nFreeHours=late\n",
          "plans.ini");
    EXPECT_FALSE(ReadPlanAllowance(0, Dir())); // no kind: a bucket, as every plan before
    // An explicit bucket yields nothing even though its section names an allowance.
    EXPECT_FALSE(ReadPlanAllowance(1, Dir()));
    EXPECT_FALSE(ReadPlanAllowance(4, Dir())); // no section
    EXPECT_FALSE(ReadPlanAllowance(0, Dir() + QStringLiteral("missing/")));

    AllowancePlan sky;
    sky.Kind = PlanKind::MonthlyAllowance;
    sky.AllowanceBytes = 150500000000;
    sky.BillingDay = kLastDayOfMonth;
    sky.UploadsCount = false;
    sky.Free = FreeHours{1380, 300};
    EXPECT_EQ(ReadPlanAllowance(2, Dir()), sky);

    // Unusable figures do not discard the plan: "many" and "late" leave their defaults, while the
    // kind and day 30 are kept.
    AllowancePlan odd;
    odd.Kind = PlanKind::MonthlyAllowance;
    odd.BillingDay = 30;
    EXPECT_EQ(ReadPlanAllowance(3, Dir()), odd);
}

// Each value of the section as a user may write it: the usual spellings of a yes or no are read,
// and anything that cannot be used keeps the default and is reported once, naming the file, the
// section, the key and the value; a value put right is no longer listed.
TEST_F(AllowanceFiles, ValuesAsWrittenAreReadOrReported)
{
    struct Case {
        const char *key;
        const char *value;
        bool reported;
        std::function<bool(const AllowancePlan &)> check;
    };
    // These helpers build a check for one field. The expected value is captured by copy because
    // the returned lambda outlives the parameter.
    const auto uploads = [](bool on) { return [on](const AllowancePlan &p) { return p.UploadsCount == on; }; };
    const auto allowance = [](std::int64_t b) { return [b](const AllowancePlan &p) { return p.AllowanceBytes == b; }; };
    const auto day = [](int d) { return [d](const AllowancePlan &p) { return p.BillingDay == d; }; };
    const auto free = [](FreeHours f) { return [f](const AllowancePlan &p) { return p.Free == f; }; };
    // Rows marked as reported expect the default: uploads counted, allowance 0, day 1, no free
    // hours, bucket. "2" is not taken as a yes.
    const Case cases[] = {
        {"uploads", "1", false, uploads(true)},      {"uploads", "0", false, uploads(false)},
        {"uploads", "true", false, uploads(true)},   {"uploads", "FALSE", false, uploads(false)},
        {"uploads", "yes", false, uploads(true)},    {"uploads", "No", false, uploads(false)},
        {"uploads", " on ", false, uploads(true)},   {"uploads", "off", false, uploads(false)},
        {"uploads", "2", true, uploads(true)},       {"uploads", "nein", true, uploads(true)},
        {"allowance", "100", false, allowance(100 * GB)},
        {"allowance", "100GB", true, allowance(0)},  {"allowance", "-5", true, allowance(0)},
        {"allowance", "0", true, allowance(0)},      {"allowance", "abc", true, allowance(0)},
        {"billingday", "29", false, day(29)},        {"billingday", "31", false, day(31)},
        {"billingday", "last", false, day(kLastDayOfMonth)},
        {"billingday", "0", true, day(1)},           {"billingday", "32", true, day(1)},
        {"billingday", "abc", true, day(1)},
        {"freehours", "23:00-07:00", false, free(FreeHours{1380, 420})},
        {"freehours", "23-07", true, free(FreeHours{})}, {"freehours", "abc", true, free(FreeHours{})},
        {"kind", "bucket", false, [](const AllowancePlan &p) { return p.Kind == PlanKind::Bucket; }},
        {"kind", "monthly plan", true, [](const AllowancePlan &p) { return p.Kind == PlanKind::Bucket; }},
    };
    const QString file = QFileInfo(Dir() + "tarnwick.ini").absoluteFilePath();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // Reports of the previous case would otherwise be counted with this one.
        Notices::Instance().Clear();
        QByteArray text = "[Allowance]\n";
        // When the kind itself is under test, a fixed kind line would put the key into the section
        // twice.
        if (QByteArray(c.key) != "kind") text += "kind=allowance\n";
        text += QByteArray(c.key) + "=" + c.value + "\n";
        Write(text, "tarnwick.ini");
        QString err;
        const AllowancePlan plan = LoadAllowancePlan(Dir());
        EXPECT_TRUE(c.check(plan));
        LoadAllowancePlan(Dir()); // read again: still one report
        const QStringList problems = Notices::Instance().SettingsProblems();
        if (!c.reported) {
            EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();
            continue;
        }
        // Must be an ASSERT, since problems[0] is read below.
        ASSERT_EQ(problems.size(), 1) << problems.join('\n').toStdString();
        // For uploads=2 the report must start with the path, then [Allowance] uploads="2": and a
        // blank. The wording between this start and the ending is left open.
        const QString expect = QStringLiteral("%1 [Allowance] %2=\"%3\": ").arg(file, c.key, QString(c.value).trimmed());
        EXPECT_TRUE(problems[0].startsWith(expect)) << problems[0].toStdString();
        EXPECT_TRUE(problems[0].endsWith(" is used")) << problems[0].toStdString();
    }

    // Put right: no longer listed.
    Write("[Allowance]\nkind=allowance\nbillingday=abc\n", "tarnwick.ini");
    LoadAllowancePlan(Dir());
    EXPECT_EQ(Notices::Instance().SettingsProblems().size(), 1);
    // There is no Clear before this load, so the load itself has to withdraw the report.
    Write("[Allowance]\nkind=allowance\nbillingday=15\n", "tarnwick.ini");
    LoadAllowancePlan(Dir());
    EXPECT_TRUE(Notices::Instance().SettingsProblems().isEmpty());

    // plans.ini is named as the file of a catalogue plan's value.
    Notices::Instance().Clear();
    Write("[General]\nPlansCount=1\n[Plan0]\nName=Sky\nKind=allowance\nAllowance=50\nUploads=maybe\n", "plans.ini");
    ASSERT_TRUE(ReadPlanAllowance(0, Dir()));
    ASSERT_EQ(Notices::Instance().SettingsProblems().size(), 1);
    // The catalogue spells the key "Uploads" and the expected text "uploads", hence the comparison
    // without case.
    EXPECT_TRUE(Notices::Instance().SettingsProblems()[0].startsWith(
        QFileInfo(Dir() + "plans.ini").absoluteFilePath() + " [Plan0] uploads=\"maybe\"", Qt::CaseInsensitive));
    // Leaves no reports behind for tests that run later in the same process.
    Notices::Instance().Clear();
}

TEST(AllowanceCatalogue, TheShippedSampleHasAMonthlyPlan)
{
    const QString dir = QStringLiteral(TARNWICK_SOURCE_DIR "/monitor/options/");
    const IniFile ini(dir + QStringLiteral("plans.ini"));
    // A missing file or a bad count gives 0; the loop is then skipped and the final check fails,
    // so the test cannot pass without reading plans.
    const int count = ini.ReadString("General", "PlansCount", "0").toInt();
    int monthly = 0;
    for (int i = 0; i < count; ++i)
        if (auto plan = ReadPlanAllowance(i, dir)) {
            ++monthly;
            // Zero is what a missing or unusable allowance would leave.
            EXPECT_GT(plan->AllowanceBytes, 0) << i;
        }
    EXPECT_GE(monthly, 1);
}

} // namespace
