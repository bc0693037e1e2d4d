// Address texts as the lists hold them, and the lookup the packet handler relies on.
#include "monitor/core/AddressSet.h"
#include "monitor/core/Core.h"
#include "monitor/core/MonitorState.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tarnwick;

// Checks how IPv4 texts become 32-bit values and how those values are then looked up. An accepted
// text must come back unchanged when its value is formatted; AddressSet is filled from such texts,
// and MonitorState pairs each text list with a set that has to follow every edit. The last tests
// cover the program directory and the error reporter, which are held outside any object, so those
// tests undo what they set.
TEST(ParseCanonicalIPv4, AcceptsOnlyTheCanonicalText)
{
    struct Case {
        const char *text;
        bool ok;
        std::uint32_t value;
    };
    const Case cases[] = {
        {"192.168.0.5", true, 0xC0A80005},   {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFF}, {"203.0.113.7", true, 0xCB007107},
        {"192.168.000.005", false, 0},       {"192.168.0.05", false, 0},
        {"300.1.1.1", false, 0},             {"1.2.3.-1", false, 0},
        {"no ip defined", false, 0},         {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},             {" 1.2.3.4", false, 0},
        {"1.2.3.4 ", false, 0},              {"", false, 0},
        {"1..2.3", false, 0},                {"1.2.3.4x", false, 0},
    };
    for (const Case &c : cases) {
        const auto got = ParseCanonicalIPv4(c.text);
        EXPECT_EQ(got.has_value(), c.ok) << c.text;
        // EXPECT_EQ does not stop the test, so a wrongly refused text must be kept from
        // dereferencing an empty optional.
        if (c.ok && got) {
            EXPECT_EQ(*got, c.value) << c.text;
            EXPECT_EQ(FormatIPv4(*got).toStdString(), c.text);
        }
    }
}

TEST(AddressSet, FindsEveryEntryAndNothingElse)
{
    AddressSet set;
    EXPECT_FALSE(set.Contains(0));
    QStringList texts;
    for (int i = 0; i < 64; ++i) texts << QStringLiteral("10.0.%1.%2").arg(i / 8).arg(i * 3);
    texts << "192.168.001.001" << "no ip defined" << "10.0.0.0"; // two never match; one duplicate
    set.Assign(texts);
    for (int i = 0; i < 64; ++i)
        EXPECT_TRUE(set.Contains((10u << 24) | (static_cast<std::uint32_t>(i / 8) << 8) | static_cast<std::uint32_t>(i * 3)));
    // 0xC0A80101 is what the zero-padded text would become if padding were tolerated; 0 would be
    // found if unreadable texts were stored as zero.
    EXPECT_FALSE(set.Contains(0xC0A80101));
    EXPECT_FALSE(set.Contains(0));
    set.Assign({});
    EXPECT_TRUE(set.Empty());
    EXPECT_FALSE(set.Contains((10u << 24) | 0));
}

TEST(MonitorState, ListEditsKeepTheLookupInStepAndRefuseDuplicates)
{
    MonitorState s;
    EXPECT_TRUE(s.AddLanIp("192.168.1.10"));
    EXPECT_FALSE(s.AddLanIp("192.168.1.10"));
    EXPECT_TRUE(s.AddLanIp("10.0.0.1"));
    EXPECT_EQ(s.LanIps, (QStringList{"192.168.1.10", "10.0.0.1"}));
    EXPECT_TRUE(s.LanSet.Contains(0x0A000001));
    s.RemoveLanIpAt(1);
    EXPECT_FALSE(s.LanSet.Contains(0x0A000001));
    s.RemoveLanIpAt(5); // out of range: nothing happens
    EXPECT_EQ(s.LanIps.size(), 1);
    // The same address may stand in both lists; loaded lists keep their duplicates.
    EXPECT_TRUE(s.AddIgnoredIp("192.168.1.10"));
    s.SetIgnoredIps({"1.1.1.1", "1.1.1.1"});
    EXPECT_EQ(s.IgnoredIps.size(), 2);
    EXPECT_TRUE(s.IgnoredSet.Contains(0x01010101));
}

TEST(MonitorState, StartsWithEveryCounterAtZeroAndCaptureNotStarted)
{
    MonitorState s;
    EXPECT_EQ(s.Totals.TotalDown, 0);
    EXPECT_EQ(s.Totals.TotalUp, 0);
    EXPECT_EQ(s.FapBytes, 0);
    EXPECT_EQ(s.Frames.TickDownBytes + s.Frames.TickUpBytes + s.Frames.TickPackets, 0);
    EXPECT_EQ(s.Totals.PacketsSent + s.Totals.PacketsReceived, 0);
    EXPECT_TRUE(s.CaptureNotStarted);
    EXPECT_TRUE(s.FirstActivation);
    EXPECT_EQ(s.CutOffMargin, 1000000);
}

TEST(ProgramDirectory, EndsWithASlashAndHonoursTheLengthRule)
{
    EXPECT_EQ(ProgramDirectoryOf("/opt/tarnwick/tarnwick"), "/opt/tarnwick/");
    EXPECT_EQ(ProgramDirectoryOf("tarnwick"), "");
    EXPECT_EQ(ProgramDirectoryOf("/tarnwick"), "");  // no "/" after the first character
    EXPECT_EQ(ProgramDirectoryOf("a/tarnwick"), "a/");
    const QString longDir = "/" + QString(253, 'x') + "/"; // 255 characters with both slashes
    EXPECT_EQ(ProgramDirectoryOf(longDir + "tarnwick"), "");
    const QString shortDir = "/" + QString(252, 'x') + "/"; // 254 characters
    EXPECT_EQ(ProgramDirectoryOf(shortDir + "tarnwick"), shortDir);

    // Read before the override, to compare with once it is cleared.
    const QString running = ProgramDirectory();
    EXPECT_TRUE(running.endsWith('/'));
    SetProgramDirectory("/tmp/somewhere");
    EXPECT_EQ(ProgramDirectory(), "/tmp/somewhere/");
    SetProgramDirectory(QString());
    EXPECT_EQ(ProgramDirectory(), running);
}

TEST(ReportError, WithoutAnEventLoopGoesToTheInstalledReporter)
{
    QString seen;
    SetErrorReporter([&](const QString &t) { seen = t; });
    ReportError("Could not open device");
    EXPECT_EQ(seen, "Could not open device");
    // The reporter holds a reference to the local string, so it must be removed before that string
    // goes out of scope.
    SetErrorReporter(nullptr);
}
