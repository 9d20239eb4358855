// The feed's bounds: how many clients it serves, how much waits for each, and the
// descriptors it leaves to the store. Clients beyond a bound are closed at once with one
// line for the run; a client that does not read is dropped with a line of its own; the
// others get every record whole. Real sockets on 127.0.0.1 only, bounded in count.
#include <QPlainTextEdit>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "MainTestKit.h"

using namespace tilo;
using tilo_test::TFeedClient;
using tilo_test::WaitFor;

namespace {

struct FeedBounds : tilo_test::TFeedServerTest {
    // Connects Count clients, each waited for until the server took or refused it.
    std::vector<std::unique_ptr<TFeedClient>> ConnectMany(int Count, int ReceiveBuffer = 0) {
        std::vector<std::unique_ptr<TFeedClient>> clients;
        for (int i = 0; i < Count; ++i) clients.push_back(std::make_unique<TFeedClient>(port, ReceiveBuffer));
        return clients;
    }
    // The clients the server closed at once: they read the end and nothing before it.
    static int Refused(std::vector<std::unique_ptr<TFeedClient>>& Clients) {
        int n = 0;
        for (auto& c : Clients) {
            c->Read();
            n += c->Closed && c->Received.empty();
        }
        return n;
    }
};

}  // namespace

TEST_F(FeedBounds, ClientsBeyondTheBoundAreClosedAtOnceWithOneLineAndTheOthersGetEveryRecord) {
    constexpr int Extra = 20;
    auto clients = ConnectMany(TServerSocket::MaxClients + Extra);
    ASSERT_TRUE(WaitFor([&] { return Refused(clients) == Extra; }, 20000)) << Refused(clients);
    EXPECT_EQ(w.ServSock->ActiveConnections(), TServerSocket::MaxClients);
    EXPECT_EQ(CountLines("12:00:00 net:[127.0.0.1] refused: 64 clients connected, the most the feed serves; until a "
                         "client is taken again, further ones are refused without a line"),
              1);
    // The first ones connected are the ones served, each with the whole stream.
    const std::string record = "M#12:00:00> GALE WARNING";
    w.BroadcastToClients(record);
    for (int i = 0; i < TServerSocket::MaxClients; ++i) {
        ASSERT_TRUE(clients[std::size_t(i)]->ReadUntil(record.size() + 1)) << i;
        EXPECT_EQ(clients[std::size_t(i)]->Received, record + "@") << i;
    }
    // A place set free is taken by the next client; a refusal after that is said again.
    clients.front()->Close();
    ASSERT_TRUE(WaitFor([&] { return w.ServSock->ActiveConnections() == TServerSocket::MaxClients - 1; }));
    TFeedClient next(port);
    ASSERT_TRUE(WaitFor([&] { return w.ServSock->ActiveConnections() == TServerSocket::MaxClients; }));
    TFeedClient beyond(port);
    ASSERT_TRUE(WaitFor([&] {
        beyond.Read();
        return beyond.Closed;
    }));
    EXPECT_EQ(CountLines("*net:[127.0.0.1] refused: *"), 2);
}

TEST_F(FeedBounds, AClientThatDoesNotReadIsDroppedWithALineAndTheReaderGetsEveryRecord) {
    TFeedClient reader(port);
    TFeedClient stalled(port, 4096);  // never reads
    ASSERT_TRUE(WaitFor([&] { return CountLines("*connected, clients: 2") == 1; }));
    std::string expected;
    int sent = 0;
    // About 3 KiB a record, as a spectrum record is: the stalled client's kernel buffers
    // and then its 64 KiB here fill within a few hundred.
    const std::string filler(3000, 'Y');
    while (w.ServSock->ActiveConnections() == 2 && sent < 2000) {
        const std::string record = "Y#" + std::to_string(sent) + filler;
        w.BroadcastToClients(record);
        expected += record + "@";
        ++sent;
        QCoreApplication::processEvents();
        reader.Read();
    }
    ASSERT_EQ(w.ServSock->ActiveConnections(), 1) << sent << " records sent";
    EXPECT_LT(sent, 1000);
    EXPECT_EQ(CountLines("12:00:00 net:*[127.0.0.1] dropped: it does not read, 64 KiB of records wait for it"), 1);
    EXPECT_EQ(CountLines("12:00:00 net:*[127.0.0.1] disconnected, clients:1"), 1);
    ASSERT_TRUE(reader.ReadUntil(expected.size(), 20000));
    EXPECT_TRUE(reader.Received == expected) << "the reader's stream differs after " << reader.Received.size();
    // What the stalled client got ends with whole records; only its last may be cut.
    stalled.Read();
    EXPECT_EQ(expected.compare(0, stalled.Received.size(), stalled.Received), 0);
}

// Under a low limit of open files the clients get only what the store does not need:
// ReservedDescriptors stay free however many connect.
TEST_F(FeedBounds, TheDescriptorsTheStoreNeedsAreNeverTakenByClients) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Room for this test's own client sockets too: each client is two descriptors here.
    constexpr int Room = 30;
    const int32_t open = TServerSocket::OpenDescriptors();
    rlimit low = saved;
    low.rlim_cur = rlim_t(open + TServerSocket::ReservedDescriptors + Room);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<std::unique_ptr<TFeedClient>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<TFeedClient>(port));
        // Each one settled before the next: taken, or refused and closed.
        WaitFor([&] {
            clients.back()->Read();
            return clients.back()->Closed || w.ServSock->ActiveConnections() == int32_t(clients.size()) - Refused(clients);
        }, 5000);
    }
    const int32_t served = w.ServSock->ActiveConnections();
    // The refused ones' own ends here are this test's, not the server's: closed first.
    for (auto& c : clients)
        if (c->Closed) c->Close();
    const int32_t free = int32_t(low.rlim_cur) - TServerSocket::OpenDescriptors();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_GT(served, 0);
    EXPECT_LT(served, 20);
    EXPECT_GE(free, TServerSocket::ReservedDescriptors);
    EXPECT_EQ(CountLines("*net:[127.0.0.1] refused: the descriptors left below the limit of * open files are kept for "
                         "the message store; *"),
              1);
}
