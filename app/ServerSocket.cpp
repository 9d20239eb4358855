/*
 * Runs the listening socket itself through POSIX calls and hands each accepted descriptor to a
 * QTcpSocket. A QSocketNotifier on the listening descriptor calls Accept. Accept drains the
 * backlog, refuses connections beyond the client or descriptor bounds, and pauses through a
 * single-shot timer when accept runs out of resources. AddClient lists the client, wires its
 * signals and starts a reverse look-up; the answer is matched through the look-up id to a serial
 * and announces the client. CloseClient is the one path that unlists a client, so it and SendToAll
 * search the list again after calling handlers.
 */
#include "app/ServerSocket.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QSocketNotifier>
#include <QTcpSocket>

#include <QTimer>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

namespace tilo {

namespace {

std::string ErrorText(int Code) { return std::system_category().message(Code); }

}  // namespace

TServerSocket::TServerSocket(QObject* Parent) : QObject(Parent) {}

// Signals are cut before aborting, so no disconnect or error handler runs during destruction. The
// sockets are deleted at once rather than through deleteLater, because their parent is going away.
TServerSocket::~TServerSocket() {
    for (const auto& c : FClients) {
        QObject::disconnect(c->Socket, nullptr, this, nullptr);
        c->Socket->abort();
        delete c->Socket;
    }
    StopListening();
}

// Before activation, and after a failed one, this is the configured port; with FPort 0 it is how
// the port the kernel chose becomes known.
uint16_t TServerSocket::Port() const { return Active() ? FBoundPort : FPort; }

bool TServerSocket::Active() const { return FListenFd >= 0; }

void TServerSocket::SetActive(bool Value) {
    if (Value == Active()) return;
    if (Value)
        Listen();
    else
        StopListening();
}

void TServerSocket::Listen() {
    // Non-blocking, so Accept can loop until nothing is left to accept; close-on-exec keeps the
    // descriptor out of child processes.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (OnListenError) OnListenError(this, ErrorText(errno));
        return;
    }
    // SO_REUSEADDR lets a restart bind the port while old connections on it are still in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Accepted sockets inherit it, and it is in force before the window is offered.
    const int receive = ReceiveBufferSize;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(FPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // getsockname writes the bound address back into a, so with port 0 FBoundPort becomes the port
    // the kernel picked.
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        // errno is saved before close, which may change it.
        const int e = errno;
        ::close(fd);
        if (OnListenError) OnListenError(this, ErrorText(e));
        return;
    }
    FListenFd = fd;
    FBoundPort = ntohs(a.sin_port);
    FAcceptNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(FAcceptNotifier, &QSocketNotifier::activated, this, &TServerSocket::Accept);
    FAcceptPause = new QTimer(this);
    FAcceptPause->setSingleShot(true);
    // Re-enables watching and at once drains what queued up during the pause.
    connect(FAcceptPause, &QTimer::timeout, this, [this] {
        if (!FAcceptNotifier) return;
        FAcceptNotifier->setEnabled(true);
        Accept();
    });
    if (OnListen) OnListen(this);
}

void TServerSocket::StopListening() {
    if (FListenFd < 0) return;
    // The notifier goes before the descriptor is closed, so it never watches a closed number that
    // may be reused.
    delete FAcceptNotifier;
    FAcceptNotifier = nullptr;
    delete FAcceptPause;
    FAcceptPause = nullptr;
    ::close(FListenFd);
    FListenFd = -1;
}

TClientSocket* TServerSocket::Find(QTcpSocket* Socket) const {
    for (const auto& c : FClients)
        if (c->Socket == Socket) return c.get();
    return nullptr;
}

TClientSocket* TServerSocket::FindSerial(uint64_t Serial) const {
    for (const auto& c : FClients)
        if (c->Serial == Serial) return c.get();
    return nullptr;
}

int32_t TServerSocket::OpenDescriptors() {
    // The listing's own descriptor is not counted. Without one to list them with, the
    // table is as full as it can be.
    DIR* dir = ::opendir("/proc/self/fd");
    // The fallback is the limit capped to int32_t, so RefusalReason then refuses every client.
    if (!dir) return static_cast<int32_t>(std::min<int64_t>(DescriptorLimit(), INT32_MAX));
    int32_t n = 0;
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    // n counts every entry except "." and ".."; the descriptor opendir holds is then subtracted.
    // Example: stdin, stdout, stderr and the listing's own descriptor make 4 entries, and 3 is
    // returned.
    return n - 1;
}

int64_t TServerSocket::DescriptorLimit() {
    rlimit r{};
    // A failed query, or a soft limit of unlimited, reads as INT32_MAX.
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return INT32_MAX;
    return static_cast<int64_t>(r.rlim_cur);
}

// Called after accept, so the new descriptor is already counted as open. Example: with a limit of
// 1024 and 977 open, 977 + 48 = 1025 > 1024, so the client is refused; with 976 open it is taken.
// The 65th client is refused because 64 are already listed.
std::string TServerSocket::RefusalReason() const {
    if (ActiveConnections() >= MaxClients)
        return std::to_string(MaxClients) + " clients connected, the most the feed serves";
    const int64_t limit = DescriptorLimit();
    if (OpenDescriptors() + ReservedDescriptors > limit)
        return "the descriptors left below the limit of " + std::to_string(limit) +
               " open files are kept for the message store";
    return {};
}

void TServerSocket::Accept() {
    // Every connection waiting, each with the address accept() saw: one that has
    // been reset since has no peer name left to ask the socket for.
    while (FListenFd >= 0) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(FListenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // EINTR, or a connection aborted while it waited, moves on to the next one; EAGAIN and
            // other errors end the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays in the backlog and would wake the server at once:
                // it looks again a little later.
                FAcceptNotifier->setEnabled(false);
                FAcceptPause->start(AcceptPauseMs);
                // The pause itself counts as a refusal in the run; the address is empty because
                // nothing was accepted.
                if (OnClientRefused)
                    OnClientRefused(this, std::string(), "no descriptor to accept with: " + ErrorText(errno),
                                    ++FRefusedInRow);
            }
            return;  // none left
        }
        const uint32_t address = ntohl(peer.sin_addr.s_addr);
        if (const std::string why = RefusalReason(); !why.empty()) {
            ::close(fd);
            if (OnClientRefused)
                OnClientRefused(this, QHostAddress(address).toString().toStdString(), why, ++FRefusedInRow);
            continue;
        }
        // Taking a client ends a refusal run, so the next refusal reports 1.
        FRefusedInRow = 0;
        AddClient(fd, address);
    }
}

void TServerSocket::AddClient(int Fd, uint32_t PeerIPv4) {
    const int send = SendBufferSize;
    ::setsockopt(Fd, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
    auto* socket = new QTcpSocket(this);
    socket->setReadBufferSize(MaxUnread);
    // The socket did not adopt the descriptor, so it is closed here to avoid losing it.
    if (!socket->setSocketDescriptor(Fd, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        ::close(Fd);
        delete socket;
        return;
    }
    auto client = std::make_unique<TClientSocket>();
    client->Socket = socket;
    client->RemoteAddress = QHostAddress(PeerIPv4).toString().toStdString();
    client->Serial = ++FSerial;
    FClients.push_back(std::move(client));
    TClientSocket* c = FClients.back().get();
    // Taken after push_back, so the count includes this client.
    c->CountAtAccept = ActiveConnections();
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        if (TClientSocket* gone = Find(socket)) CloseClient(gone);
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError e) {
        // A peer closing its side is a disconnect; the disconnected signal handles it.
        if (e == QAbstractSocket::RemoteHostClosedError) return;
        SocketError(socket, static_cast<int32_t>(e));
    });
    // The answer finds its client by serial number: the socket it was asked for may
    // be gone, and another may have taken its place in memory.
    const uint64_t serial = c->Serial;
    // lookupHost returns the id that HostFound gets back in Info.lookupId(); the map turns that id
    // into the client's serial.
    FLookups[QHostInfo::lookupHost(QString::fromStdString(c->RemoteAddress), this, SLOT(HostFound(QHostInfo)))] =
        serial;
}

// Unknown ids are ignored. The map entry is erased in every other case, and a client already
// announced, by an error or a disconnect, is not announced twice.
void TServerSocket::HostFound(const QHostInfo& Info) {
    const auto it = FLookups.find(Info.lookupId());
    if (it == FLookups.end()) return;
    TClientSocket* client = FindSerial(it->second);
    FLookups.erase(it);
    if (!client || client->Announced) return;
    std::string host;
    // A host name equal to the address text means no name was found, so RemoteHost stays empty.
    if (Info.error() == QHostInfo::NoError && Info.hostName() != QString::fromStdString(client->RemoteAddress))
        host = Info.hostName().toStdString();
    Announce(client, host);
}

void TServerSocket::Announce(TClientSocket* Client, const std::string& Host) {
    Client->RemoteHost = Host;
    Client->Announced = true;
    if (OnClientConnect) OnClientConnect(this, Client);
}

void TServerSocket::SocketError(QTcpSocket* Socket, int32_t Code) {
    TClientSocket* client = Find(Socket);
    if (!client) return;
    if (!client->Announced) Announce(client, std::string());
    // A local copy that the handler may change through its reference.
    int32_t code = Code;
    if (OnClientError) OnClientError(this, client, code);
    CloseClient(client);
}

void TServerSocket::CloseClient(TClientSocket* Client) {
    auto it = std::find_if(FClients.begin(), FClients.end(), [Client](const auto& c) { return c.get() == Client; });
    if (it == FClients.end()) return;
    // Announcing first makes every disconnect event follow a connect event for the same client.
    if (!Client->Announced) Announce(Client, std::string());
    if (OnClientDisconnect) OnClientDisconnect(this, Client);
    // The handler may have closed it already.
    it = std::find_if(FClients.begin(), FClients.end(), [Client](const auto& c) { return c.get() == Client; });
    if (it == FClients.end()) return;
    // Taking ownership out of the list frees the TClientSocket when gone leaves scope. The
    // QTcpSocket is freed through deleteLater, since this may run inside one of that socket's own
    // signals.
    std::unique_ptr<TClientSocket> gone = std::move(*it);
    FClients.erase(it);
    QObject::disconnect(gone->Socket, nullptr, this, nullptr);
    gone->Socket->abort();
    gone->Socket->deleteLater();
}

void TServerSocket::SendToAll(const std::string& Text) {
    // Pointers are copied first, because CloseClient erases entries from FClients while the loop
    // runs.
    std::vector<TClientSocket*> targets;
    targets.reserve(FClients.size());
    for (const auto& c : FClients) targets.push_back(c.get());
    const qint64 size = static_cast<qint64>(Text.size());
    for (TClientSocket* c : targets) {
        // An event of an earlier send may have closed (and freed) it.
        if (std::none_of(FClients.begin(), FClients.end(), [c](const auto& l) { return l.get() == c; })) continue;
        QTcpSocket* s = c->Socket;
        if (s->state() != QAbstractSocket::ConnectedState) continue;
        // Example: 60000 bytes still queued plus a 6000-byte record make 66000 > 65536, so the
        // client is dropped rather than sent part of a record.
        if (s->bytesToWrite() + size > MaxPending) {
            if (OnClientDropped) OnClientDropped(this, c);
            CloseClient(c);
            continue;
        }
        s->write(Text.data(), size);
        // Passes as much as the kernel takes now, instead of waiting for the event loop.
        s->flush();
    }
}

}  // namespace tilo
