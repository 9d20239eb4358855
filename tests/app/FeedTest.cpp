// The TCP feed over real loopback sockets: records, their order, late and slow
// clients, and the server's lines in the system log.
#include <QPlainTextEdit>
#include <gtest/gtest.h>

#include <QTcpServer>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

#include "MainTestKit.h"
#include "decoder/DecodingChain.h"
#include "decoder/UCommon.h"
#include "decoder/uModem.h"

using namespace tilo;
using tilo_test::TFeedClient;
using tilo_test::Utc;
using tilo_test::Like;
using tilo_test::WaitFor;

namespace {

struct TFeed : testing::Test {
    TfrmMain w;
    uint16_t port = 0;
    void SetUp() override {
        w.meSysLog->clear();  // the creation lines
        w.ClockSource = [] { return Utc(2024, 5, 17, 12, 0, 0); };
        w.ServSock->SetPort(0);  // any free port: test programs run side by side
        w.ServSock->SetActive(true);
        ASSERT_TRUE(w.ServSock->Active());
        port = w.ServSock->Port();
    }
    // The index of the first memo line matching Pattern, waiting for it; -1 if none comes.
    int WaitForLine(const std::string& Pattern, int From = 0) {
        int found = -1;
        WaitFor([&] {
            for (int i = From; i < w.meSysLogLineCount(); ++i)
                if (Like(w.meSysLogLine(i), Pattern)) return (found = i) >= 0;
            return false;
        });
        return found;
    }
    int CountLines(const std::string& Pattern) {
        int n = 0;
        for (int i = 0; i < w.meSysLogLineCount(); ++i) n += Like(w.meSysLogLine(i), Pattern);
        return n;
    }
    // Connects a client and waits for its connect line with the count N.
    std::unique_ptr<TFeedClient> Connect(int N, int ReceiveBuffer = 0) {
        auto c = std::make_unique<TFeedClient>(port, ReceiveBuffer);
        EXPECT_TRUE(c->Connected);
        EXPECT_GE(WaitForLine("12:00:00 net:*[127.0.0.1]  connected, clients: " + std::to_string(N)), 0);
        return c;
    }
};

}  // namespace

TEST_F(TFeed, ListeningLineAndNoEffectWithoutClients) {
    EXPECT_EQ(w.meSysLogLine(0), "12:00:00 net: Server listening on port  " + std::to_string(port));
    w.SysLog("nobody listens");
    w.BroadcastToClients("T#A");
    w.Decoder.ResetDecoder();
    EXPECT_EQ(w.ServSock->ActiveConnections(), 0);
    EXPECT_EQ(w.meSysLogLineCount(), 2);
}

TEST_F(TFeed, TwoClientsReceiveIdenticalStreams) {
    auto a = Connect(1);
    auto b = Connect(2);
    w.SysLog("hello @ there");  // one Z record; the client sees it end at the "@"
    w.Decoder.ResetDecoder();
    w.Decoder.FeedTicker('\n', false);
    const std::string expected = "Z#12:00:00 hello @ there@T#{@T#}@S#0@T#@T# @";
    ASSERT_TRUE(a->ReadUntil(expected.size()));
    ASSERT_TRUE(b->ReadUntil(expected.size()));
    EXPECT_EQ(a->Received, expected);
    EXPECT_EQ(b->Received, expected);
}

TEST_F(TFeed, SysLogTakesTheTimeAgainForTheRecord) {
    auto a = Connect(1);
    double t = Utc(2024, 5, 17, 12, 0, 0);
    w.ClockSource = [&] {
        t += 1.0 / 86400;
        return t;
    };
    w.SysLog("tick");
    const std::string expected = "Z#12:00:02 tick@";
    ASSERT_TRUE(a->ReadUntil(expected.size()));
    EXPECT_EQ(a->Received, expected);
    EXPECT_EQ(w.meSysLogLine(w.meSysLogLineCount() - 1), "12:00:01 tick");
}

TEST_F(TFeed, LateClientGetsOnlyLaterRecordsEachWhole) {
    auto a = Connect(1);
    w.BroadcastToClients("M#12:00:00> FIRST LINE");
    auto b = Connect(2);
    w.BroadcastToClients("M# ");
    w.BroadcastToClients("M#12:00:00> ZCZC EA01");
    const std::string later = "M# @M#12:00:00> ZCZC EA01@";
    ASSERT_TRUE(a->ReadUntil(std::string("M#12:00:00> FIRST LINE@").size() + later.size()));
    ASSERT_TRUE(b->ReadUntil(later.size()));
    EXPECT_EQ(a->Received, "M#12:00:00> FIRST LINE@" + later);
    EXPECT_EQ(b->Received, later);
}

TEST_F(TFeed, StatusRoundOfTheDecoderInItsOrder) {
    auto a = Connect(1);
    SetSampleRate(11025);
    TModem modem;
    TDecodingChain chain(modem, w.Decoder, 1000, 170);
    std::vector<int16_t> block(1024);
    for (int n = 0; n < 10; ++n) {
        for (int i = 0; i < 1024; ++i) {
            const double t = double(n * 1024 + i) / 11025;
            block[i] = int16_t(std::lround(6000 * std::sin(2 * std::numbers::pi * 915 * t) +
                                           6000 * std::sin(2 * std::numbers::pi * 1085 * t)));
        }
        chain.ProcessBlock(block);
    }
    w.SysLog("decoder reset");
    w.Decoder.ResetDecoder();
    ASSERT_TRUE(WaitFor([&] {
        a->Read();
        return a->Received.find("S#0@T#@") != std::string::npos;
    }));
    // Tags of the status records, in order.
    std::string tags;
    std::size_t y = std::string::npos;
    for (std::size_t at = 0; at < a->Received.size();) {
        const std::size_t end = a->Received.find('@', at);
        const std::string record = a->Received.substr(at, end - at);
        if (std::string("SLAFYE").find(record[0]) != std::string::npos && tags.size() < 6) {
            tags += record[0];
            if (record[0] == 'Y') y = at;
        }
        at = end + 1;
    }
    EXPECT_EQ(tags, "SLAFYE");
    EXPECT_NE(a->Received.find("@F#1000@"), std::string::npos) << a->Received.substr(0, 60);
    // The spectrum: frequency;level pairs, levels up to 100, no trailing ";".
    const std::string spectrum = a->Received.substr(y + 2, a->Received.find('@', y) - y - 2);
    // Numbers separated by ";", an even count of them.
    int32_t numbers = 1;
    bool digits = true;
    for (std::size_t i = 0; i < spectrum.size() && digits; ++i) {
        if (spectrum[i] == ';') {
            digits = i > 0 && i + 1 < spectrum.size() && spectrum[i - 1] != ';';
            ++numbers;
        } else {
            digits = spectrum[i] >= '0' && spectrum[i] <= '9';
        }
    }
    EXPECT_TRUE(digits && numbers % 2 == 0 && numbers >= 100) << spectrum.substr(0, 80);
    EXPECT_NE(spectrum.find(";100"), std::string::npos);
    EXPECT_NE(a->Received.find("@Z#12:00:00 decoder reset@T#{@T#}@S#0@T#@"), std::string::npos);

    // Kept for review: a captured stream with a status round, a Z record and a reset.
    const std::filesystem::path dir = std::filesystem::path(TILO_BINARY_DIR) / "grabs";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "feed-stream.txt", std::ios::binary) << a->Received;
}

TEST_F(TFeed, ConnectAndDisconnectLines) {
    auto a = Connect(1);
    auto b = Connect(2);
    b->Send("ignored input\r\n");  // read and dropped
    b->Close();
    const int bye = WaitForLine("12:00:00 net:*[127.0.0.1] disconnected, clients:1");
    EXPECT_GE(bye, 0);
    EXPECT_EQ(w.ServSock->ActiveConnections(), 1);
    a->Close();
    EXPECT_GE(WaitForLine("12:00:00 net:*[127.0.0.1] disconnected, clients:0", bye + 1), 0);
    EXPECT_EQ(CountLines("*socket error*"), 0);  // closing is not an error
    EXPECT_EQ(w.ServSock->ActiveConnections(), 0);
}

TEST_F(TFeed, ConnectLinesCarryTheCountAtAcceptance) {
    // Both are accepted before either reverse look-up answers.
    TFeedClient a(port), b(port);
    ASSERT_TRUE(WaitFor([&] { return CountLines("12:00:00 net:*[127.0.0.1]  connected, clients: #") == 2; }));
    EXPECT_EQ(CountLines("*connected, clients: 1"), 1);
    EXPECT_EQ(CountLines("*connected, clients: 2"), 1);
    EXPECT_EQ(w.ServSock->ActiveConnections(), 2);
}

TEST_F(TFeed, ClientErrorLogsOneLineThenDisconnects) {
    auto a = Connect(1);
    auto b = Connect(2);
    int32_t code = 10054;
    w.ServSockClientError(w.ServSock, w.ServSock->Connections(0), code);
    EXPECT_EQ(code, 0);
    const int err = WaitForLine("12:00:00 net:*[127.0.0.1] socket error 10054");
    ASSERT_GE(err, 0);
    EXPECT_TRUE(Like(w.meSysLogLine(err + 1), "12:00:00 net:*[127.0.0.1] disconnected, clients:1"));
    EXPECT_EQ(CountLines("*socket error*"), 1);
    EXPECT_TRUE(WaitFor([&] { return !a->Read(); }));  // the first client was closed
    w.BroadcastToClients("T#X");
    ASSERT_TRUE(b->ReadUntil(4));
    EXPECT_EQ(b->Received, "T#X@");
}

TEST_F(TFeed, SlowClientIsLeftBehindThenDropped) {
    auto fast = Connect(1);
    auto slow = Connect(2, 4096);  // never reads
    // Records of 2000 bytes, each naming its number, so that a lost or cut record shows.
    auto record = [](int n) {
        std::string r = "Y#" + std::to_string(n) + ";";
        r.resize(1999, '7');
        return r;
    };
    std::string expected;
    int sent = 0;
    bool dropped = false;
    while (!dropped && sent < 20000) {
        w.BroadcastToClients(record(sent));
        expected += record(sent) + "@";
        ++sent;
        fast->Read();
        QCoreApplication::processEvents();
        dropped = w.ServSock->ActiveConnections() == 1;
    }
    ASSERT_TRUE(dropped) << "after " << sent << " records";
    EXPECT_GE(sent, TServerSocket::MaxPending / 2000);  // at least what the server holds for it
    EXPECT_EQ(CountLines("12:00:00 net:*[127.0.0.1] disconnected, clients:1"), 1);
    w.BroadcastToClients("E#5");
    expected += "E#5@";
    // A test that runs past a second also carries the window's clock records: they
    // are the feed's own, and left out of the comparison.
    const auto withoutClock = [](std::string Stream) {
        const std::string tick = "U#12:00:00 UTC@";
        for (std::size_t at; (at = Stream.find(tick)) != std::string::npos;) Stream.erase(at, tick.size());
        return Stream;
    };
    ASSERT_TRUE(WaitFor([&] {
        fast->Read();
        return withoutClock(fast->Received).size() >= expected.size();
    }, 20000));
    EXPECT_TRUE(withoutClock(fast->Received) == expected) << "fast client's stream differs";
    // What the slow client got before the end is the start of the same stream.
    WaitFor([&] { return !slow->Read(); });
    EXPECT_TRUE(slow->Closed);
    const std::string slowGot = withoutClock(slow->Received);
    EXPECT_EQ(slowGot, expected.substr(0, slowGot.size()));
}

TEST(FeedPort, TakenPortGivesTheListenFailureLine) {
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::AnyIPv4, 0));
    TfrmMain w;
    w.meSysLog->clear();  // the creation lines
    w.ClockSource = [] { return Utc(2024, 5, 17, 7, 8, 9); };
    w.ServSock->SetPort(other.serverPort());
    w.ServSock->SetActive(true);
    EXPECT_FALSE(w.ServSock->Active());
    ASSERT_EQ(w.meSysLogLineCount(), 1);
    const std::string line = w.meSysLogLine(0);
    const std::string head = "07:08:09 net: cannot listen on port " + std::to_string(other.serverPort()) + ": ";
    EXPECT_EQ(line.substr(0, head.size()), head);
    EXPECT_GT(line.size(), head.size());
    w.BroadcastToClients("S#0");  // an inactive server has no clients: nothing happens
}

TEST(FeedPort, DefaultPortIs50123) {
    TfrmMain w;
    w.meSysLog->clear();  // the creation lines
    EXPECT_EQ(w.ServSock->Port(), 50123);
    EXPECT_FALSE(w.ServSock->Active());
}
