// The main window's side of the TCP feed: the records out, and the server's events as
// lines straight into the system-log memo (never through SysLog, so they are not sent to
// clients; the memo's 5000-line limit holds for them as for every line). A port that
// cannot be listened on is said on standard error too: a receiver run as a service
// would otherwise run without its feed in silence.
#include "app/U_Main.h"

#include <cstdio>

namespace tilo {

void TfrmMain::BuildFeed() {
    ServSock = new TServerSocket(this);
    ServSock->OnListen = [this](TServerSocket* Sender) { ServSockListen(Sender); };
    ServSock->OnListenError = [this](TServerSocket* Sender, const std::string& Reason) {
        ServSockListenError(Sender, Reason);
    };
    ServSock->OnClientConnect = [this](TServerSocket* Sender, TClientSocket* Socket) {
        ServSockClientConnect(Sender, Socket);
    };
    ServSock->OnClientDisconnect = [this](TServerSocket* Sender, TClientSocket* Socket) {
        ServSockClientDisconnect(Sender, Socket);
    };
    ServSock->OnClientError = [this](TServerSocket* Sender, TClientSocket* Socket, int32_t& ErrorCode) {
        ServSockClientError(Sender, Socket, ErrorCode);
    };
    ServSock->OnClientDropped = [this](TServerSocket* Sender, TClientSocket* Socket) {
        ServSockClientDropped(Sender, Socket);
    };
    ServSock->OnClientRefused = [this](TServerSocket* Sender, const std::string& Address, const std::string& Reason,
                                       int64_t RefusedInRow) {
        ServSockClientRefused(Sender, Address, Reason, RefusedInRow);
    };
}

void TfrmMain::BroadcastToClients(const std::string& Text) {
    if (ServSock->ActiveConnections() == 0) return;
    ServSock->SendToAll(Text + "@");
}

void TfrmMain::ServSockListen(TServerSocket* Sender) {
    meSysLogAdd(UtcTime() + " net: Server listening on port  " + std::to_string(Sender->Port()));
}

void TfrmMain::ServSockListenError(TServerSocket* Sender, const std::string& Reason) {
    const std::string text = "cannot listen on port " + std::to_string(Sender->Port()) + ": " + Reason;
    meSysLogAdd(UtcTime() + " net: " + text);
    std::fprintf(stderr, "tilo: the feed %s; the receiver runs without it\n", text.c_str());
    std::fflush(stderr);
}

void TfrmMain::ServSockClientConnect(TServerSocket*, TClientSocket* Socket) {
    meSysLogAdd(UtcTime() + " net:" + Socket->RemoteHost + "[" + Socket->RemoteAddress +
                "]  connected, clients: " + std::to_string(Socket->CountAtAccept));
}

void TfrmMain::ServSockClientDisconnect(TServerSocket* Sender, TClientSocket* Socket) {
    meSysLogAdd(UtcTime() + " net:" + Socket->RemoteHost + "[" + Socket->RemoteAddress +
                "] disconnected, clients:" + std::to_string(Sender->ActiveConnections() - 1));
}

void TfrmMain::ServSockClientError(TServerSocket* Sender, TClientSocket* Socket, int32_t& ErrorCode) {
    meSysLogAdd(UtcTime() + " net:" + Socket->RemoteHost + "[" + Socket->RemoteAddress + "]" + " socket error " +
                std::to_string(ErrorCode));
    Sender->CloseClient(Socket);
    ErrorCode = 0;
}

void TfrmMain::ServSockClientDropped(TServerSocket*, TClientSocket* Socket) {
    meSysLogAdd(UtcTime() + " net:" + Socket->RemoteHost + "[" + Socket->RemoteAddress + "] dropped: it does not read, " +
                std::to_string(TServerSocket::MaxPending / 1024) + " KiB of records wait for it");
}

void TfrmMain::ServSockClientRefused(TServerSocket*, const std::string& Address, const std::string& Reason,
                                     int64_t RefusedInRow) {
    // One line for a run of refusals: a client that retries at once must not fill the log.
    if (RefusedInRow != 1) return;
    meSysLogAdd(UtcTime() + " net:[" + Address + "] refused: " + Reason +
                "; until a client is taken again, further ones are refused without a line");
}

}  // namespace tilo
