/*
 * Runs each client's message loop on a worker thread and drives the client's connect, disconnect,
 * keep-alive and reconnect cycle from it. PostMsg fills a mutex-guarded queue in TdHandleComponent
 * from any thread. TVelaMsgThread drains that queue, then sleeps on fBreakEvent until the
 * keep-alive period runs out and feeds a kMsgKeepAlive message to HandleMsg. With UseSynchronize
 * on, each batch runs on the main thread through the dispatcher while the worker waits.
 * TVelaClient builds its connection through the virtual CreateConnection on SetActive(true). On
 * server shutdown or a failed keep-alive it tears down and hands over to a reconnector that posts
 * kMsgReconnect back into the same queue.
 */
#ifdef _WIN32
#include <objbase.h>
#endif

#include "toolkit/VelaClient.h"

#include <cinttypes>
#include <cstdio>

#include "toolkit/ConnectionRegistry.h"
#include "toolkit/VelaExceptions.h"

namespace vela {
namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// --- TVelaMsgThread ---

TVelaMsgThread::TVelaMsgThread(TdHandleComponent& owner, MainThreadDispatcher* mainThread)
    : fOwner(owner), mainThread_(mainThread) {
    startTicks_ = NowMs();
}

void TVelaMsgThread::Start() {
    // The guard keeps a second call, or a call after Terminate, from starting another thread.
    if (!thread_.joinable() && !terminated_) thread_ = std::thread([this] { Execute(); });
}

TVelaMsgThread::~TVelaMsgThread() { Terminate(); }

void TVelaMsgThread::SetTimer(int32_t ms) {
    startTicks_ = NowMs();  // first: whoever sees the new period sees its start
    fInitInterval = ms;
    Signal();
}

void TVelaMsgThread::KillTimer() {
    startTicks_ = NowMs();
    // There is no Signal here. A loop that is already waiting keeps its current wait and only sees
    // kNoTimer on its next pass.
    fInitInterval = kNoTimer;
}

void TVelaMsgThread::Terminate() {
    terminated_ = true;
    alive_->store(false);  // synchronised work still queued on the owning thread becomes a no-op
    Signal();
    // The join is skipped when Terminate runs on the worker itself, for example from a handler
    // that destroys the client, because a thread cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TVelaMsgThread::RunSynchronised(const std::function<void()>& work) {
    // The event and the alive flag are shared with the posted closure, which can outlive this call
    // when the wait gives up on termination.
    auto done = std::make_shared<Event>(true, false);
    auto alive = alive_;
    mainThread_->Post([work, done, alive] {
        if (alive->load()) {
            try {
                work();
            } catch (...) {
            }
        }
        done->Set();
    });
    // The wait polls every 20 ms instead of blocking for good. A Terminate issued while the main
    // thread has not yet run the work then lets the worker return.
    while (!done->WaitFor(std::chrono::milliseconds(20)))
        if (terminated_) return;
}

void TVelaMsgThread::Deliver(const std::function<void()>& work) {
    if (fOwner.UseSynchronize()) {
        RunSynchronised(work);
        return;
    }
    // Handler exceptions are swallowed so that one failing message cannot end the loop.
    try {
        work();
    } catch (...) {
    }
}

void TVelaMsgThread::Execute() {
#ifdef _WIN32
    // The worker joins the multithreaded COM apartment so that COM-based protocol modules can be
    // used from it.
    const HRESULT comInit = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
#endif
    const auto drain = [this] {
        while (auto msg = fOwner.TakeMessage()) {
            // After termination, messages are still taken off the queue so their objects are
            // freed, but they are not handled.
            if (terminated_) continue;  // freed unhandled
            try {
                fOwner.HandleMsg(*msg);
            } catch (...) {
            }
        }
    };
    const auto tick = [this] {
        TVelaMsg msg;
        msg.MsgId = kMsgKeepAlive;
        fOwner.HandleMsg(msg);
    };
    while (!terminated_) {
        // Reset before draining and read the timer after it: a message posted or a timer set
        // from here on signals again and is not lost.
        fBreakEvent.Reset();
        Deliver(drain);
        if (terminated_) break;
        // The timer is read once per pass because SetTimer can change fInitInterval from another
        // thread.
        const int32_t init = fInitInterval;
        int64_t wait = init;
        if (init != kNoTimer) {
            // For example, with a period of 1000 ms and 400 ms elapsed since startTicks_, the wait
            // is 600 ms. At 1000 ms or later the tick is delivered and the period restarts from
            // now.
            wait = init - (NowMs() - startTicks_);
            if (wait <= 0) {
                startTicks_ = NowMs();
                Deliver(tick);
                // Going round again drains the queue before the next wait, so queued messages are
                // not held back behind a tick.
                continue;
            }
        }
        // A Signal from PostMsg, SetTimer or Terminate ends the wait early.
        fBreakEvent.WaitFor(std::chrono::milliseconds(wait));
    }
#ifdef _WIN32
    // COM is uninitialised only when initialisation succeeded. A failed call, such as one made in
    // an apartment already set to another mode, must not be balanced.
    if (SUCCEEDED(comInit)) CoUninitialize();
#endif
}

// --- TdHandleComponent ---

TdHandleComponent::TdHandleComponent(MainThreadDispatcher* mainThread)
    : mainThread_(mainThread), fWorkThread(std::make_unique<TVelaMsgThread>(*this, mainThread)) {
    // The worker starts in the constructor, so messages can be posted as soon as the component
    // exists.
    fWorkThread->Start();
}

TdHandleComponent::~TdHandleComponent() { StopMessageThread(); }

void TdHandleComponent::PostMsg(int32_t msgId, std::unique_ptr<TVelaMsgObject> object, int64_t iParam) {
    auto msg = std::make_unique<TVelaMsg>();
    msg->MsgId = msgId;
    msg->IParam = iParam;
    msg->OParam = std::move(object);
    {
        std::lock_guard lock(fLock);
        fMsgQueue.push_back(std::move(msg));
    }
    // The signal is sent after the lock is released. Because the loop resets the event before
    // draining, a message pushed during a drain is still picked up.
    fWorkThread->Signal();
}

std::unique_ptr<TVelaMsg> TdHandleComponent::TakeMessage() {
    std::lock_guard lock(fLock);
    if (fMsgQueue.empty()) return nullptr;
    auto msg = std::move(fMsgQueue.front());
    fMsgQueue.pop_front();
    return msg;
}

void TdHandleComponent::StopMessageThread() {
    fWorkThread->Terminate();
    // The worker is stopped before the queue is emptied, so no drain runs concurrently. The local
    // is declared before the lock guard, so leftover messages are destroyed after the lock is
    // released.
    std::deque<std::unique_ptr<TVelaMsg>> left;
    std::lock_guard lock(fLock);
    left.swap(fMsgQueue);
}

// --- TVelaClient ---

TVelaClient::TVelaClient(MainThreadDispatcher* mainThread) : TdHandleComponent(mainThread) {}

TVelaClient::~TVelaClient() { DestroyClient(); }

void TVelaClient::DestroyClient() {
    // This guard makes DestroyClient re-entrant and idempotent, whether it is called explicitly or
    // from the destructor.
    if (destroying_) return;
    destroying_ = true;
    // The handler is cleared first so that the teardown below notifies no one.
    OnDisconnect = nullptr;
    StopReconnecting();
    try {
        // Teardown errors are swallowed because this also runs from the destructor.
        SetActive(false);
    } catch (...) {
    }
    StopMessageThread();
}

void TVelaClient::Connect(const std::string& serverName, const std::string& computerName) {
    // Connect always cycles the connection, even when it is already active with the same server.
    SetActive(false);
    FServerName = serverName;
    FComputername = computerName;
    SetActive(true);
}

void TVelaClient::Disconnect() { SetActive(false); }

void TVelaClient::SetActive(bool value) {
    if (value) {
        if (FActive) return;
        // The protocol comes from the server name's scheme, so a URL overrides an explicitly set
        // protocol.
        FProtocol = DetectConnectionType(FServerName, FProtocol);
        CheckProtocolRegistered(FProtocol);
        Activate();
    } else {
        StopReconnecting();
        if (FActive) Deactivate();
        // The state is set even when the client was not active. An empty error here keeps the
        // previous LastError, as SetConnectionState shows.
        SetConnectionState(TConnectionState::csDisconnected, {});
    }
}

void TVelaClient::Activate() {
    FShutDownFromServer = false;
    FOPCClient.reset();
    // Any earlier connection is dropped before a new one is built.
    ConnectionDropped();
    FOPCClient = CreateConnection();
    try {
        FOPCClient->SetOption("LOGLEVEL", std::to_string(fLogLevel));
        FOPCClient->SetOption("USESYNC", UseSynchronize() ? "1" : "0");
        FWrongServertype = false;
        fTimerInWork = false;
        FOPCClient->Connect(FClientName, FServerName, FConnectDelay, FCParams, FComputername);
    } catch (...) {
        FOPCClient.reset();
        ConnectionDropped();
        throw;
    }
    AfterConnect();
    FActive = true;
    StopReconnecting();
    SetConnectionState(TConnectionState::csConnected, {});
    if (OnConnect) OnConnect(*this);
    // The keep-alive timer starts last, after FActive is set and OnConnect has run, so the first
    // tick sees an active client.
    StartConnection();
}

void TVelaClient::Deactivate() {
    // Every teardown step runs even when an earlier one throws. The first exception is kept and
    // rethrown only after FActive is false and the connection is released.
    std::exception_ptr error;
    try {
        StopConnection();
    } catch (...) {
        error = std::current_exception();
    }
    try {
        if (FOPCClient) FOPCClient->Disconnect();
    } catch (...) {
        if (!error) error = std::current_exception();
    }
    FActive = false;
    try {
        if (OnDisconnect) OnDisconnect(*this);
    } catch (...) {
        if (!error) error = std::current_exception();
    }
    FOPCClient.reset();
    ConnectionDropped();
    if (error) std::rethrow_exception(error);
}

void TVelaClient::SetServerName(const std::string& value) {
    if (value == FServerName) return;
    SetActive(false);
    FServerName = value;
}

void TVelaClient::SetComputerName(const std::string& value) {
    if (value == FComputername) return;
    SetActive(false);
    FComputername = value;
}

void TVelaClient::SetClientName(const std::string& value) {
    FClientName = value;
    if (FActive && FOPCClient) FOPCClient->SetClientName(value);
}

void TVelaClient::SetKeepAlive(int32_t value) {
    // A value of 0 disables the keep-alive. Any other value below 500 is raised to 500, so 200
    // gives 500 and -5 gives 500 as well.
    FKeepAlive = value == 0 ? 0 : std::max(value, 500);
    if (!FActive || designMode_) return;
    if (FKeepAlive > 0) WorkThread().SetTimer(FKeepAlive);
    else WorkThread().KillTimer();
}

void TVelaClient::SetProtocol(tVelaConnectionType value) {
    if (value == FProtocol) return;
    FProtocol = value;
    // A protocol change on an active client reconnects so the new protocol takes effect.
    if (FActive) {
        SetActive(false);
        SetActive(true);
    }
}

void TVelaClient::SetParam(const std::string& name, const std::string& value) {
    // An empty value is ignored, so a parameter cannot be cleared through this setter.
    if (value.empty()) return;
    SetOptionValue(FCParams, ProtocolOptionName(FProtocol, name), value);
}

void TVelaClient::SetLogLevel(int32_t value) {
    fLogLevel = value;
    if (FOPCClient) FOPCClient->SetOption("LOGLEVEL", std::to_string(value));
}

std::string TVelaClient::GetServerCaption() {
    std::string classId;
    // The caption is also cached in FServerCaption. This raises when the protocol has no
    // registered module.
    ConnectionServerNames(FProtocol, FServerName, FServerCaption, classId);
    return FServerCaption;
}

std::string TVelaClient::GetServerClsId() {
    std::string caption, classId;
    ConnectionServerNames(FProtocol, FServerName, caption, classId);
    return classId;
}

int32_t TVelaClient::GetLocaleId() {
    if (!FOPCClient) {
        // ReportError returns only when an OnError handler cleared raise; 0 is returned in that
        // case.
        ReportError("Not connected to server");
        return 0;
    }
    return FOPCClient->GetLocaleId();
}

void TVelaClient::SetLocaleId(int32_t localeId) {
    if (!FOPCClient) {
        ReportError("Not connected to server");
        return;
    }
    FOPCClient->SetLocaleId(localeId);
}

bool TVelaClient::Version2() { return FOPCClient && FOPCClient->ServerType() == 2; }
bool TVelaClient::Version3() { return FOPCClient && FOPCClient->ServerType() == 3; }

std::string TVelaClient::ServerTypeName() { return vela::ServerTypeName(FOPCClient ? FOPCClient->ServerType() : 0); }

std::string TVelaClient::ServerStateStr(int32_t state) const { return ServerStateText(FProtocol, state); }

void TVelaClient::ReportError(const std::string& text) {
    bool raise = true;
    // An OnError handler can set raise to false to turn the exception into a no-op.
    if (OnError) OnError(*this, text, raise);
    if (raise) throw EOPCException(text);
}

// The base class cannot build a connection. Activate therefore always throws unless a subclass
// overrides CreateConnection.
VelaPtr<IVelaConnection> TVelaClient::CreateConnection() { throw EOPCException("please override CreateConnection"); }

void TVelaClient::StartConnection() {
    if (FKeepAlive > 0 && !designMode_) WorkThread().SetTimer(FKeepAlive);
}

void TVelaClient::StopConnection() { WorkThread().KillTimer(); }

void TVelaClient::HandleMsg(TVelaMsg& msg) {
    // Reconnect is handled before the shutdown check below. FShutDownFromServer is set exactly
    // when reconnecting begins, so the reconnect message must still get through.
    if (msg.MsgId == kMsgReconnect) {
        TryReconnect();
        return;
    }
    if (FShutDownFromServer) return;  // the message and its object are freed by the caller
    switch (msg.MsgId) {
        case kMsgServerShutdown:
            ServerShutdown(msg.IParam);
            break;
        case kMsgKeepAlive:
            // A keep-alive that arrives while another is still inside HandleTimer is dropped. The
            // flag is cleared on both normal and exceptional exit.
            if (!fTimerInWork) {
                fTimerInWork = true;
                try {
                    HandleTimer();
                } catch (...) {
                    fTimerInWork = false;
                    throw;
                }
                fTimerInWork = false;
            }
            break;
        case kMsgLog:
            if (OnLog && !destroying_)
                if (const auto* log = dynamic_cast<const TVelaLogMsg*>(msg.OParam.get())) OnLog(*this, *log);
            break;
        default:
            break;  // 5636 and unknown ids
    }
}

void TVelaClient::ServerShutdown(int64_t reason) {
    if (FShutDownFromServer) return;
    // Only the first shutdown notice counts. This also stops any further messages from being
    // handled until the next Activate.
    FShutDownFromServer = true;
    std::string text;
    if (reason != 0) {
        if (FProtocol == coUA) {
            char buffer[32];
            // For UA, a negative reason within 32 bits is shown as its unsigned 32-bit pattern.
            // INT32_MIN becomes $80000000, and a positive reason of 255 becomes $ff.
            const uint64_t bits = (reason < 0 && reason >= INT32_MIN) ? static_cast<uint32_t>(reason)
                                                                      : static_cast<uint64_t>(reason);
            std::snprintf(buffer, sizeof buffer, "$%" PRIx64, bits);
            text = buffer;
        } else {
            text = std::to_string(reason);
        }
    }
    if (OnServerShutdown) OnServerShutdown(*this, text);
    SetActive(false);
    // A reason of 0 leaves the text empty and selects the generic wording.
    BeginReconnect(text.empty() ? std::string("the server ended the connection")
                                : "the connection was lost (" + text + ")");
}

void TVelaClient::HandleTimer() {
    if (designMode_ || !FActive || !FOPCClient) return;
    bool reachable = false;
    try {
        // A DoTimer that throws counts as an unreachable server.
        reachable = FOPCClient->DoTimer();
    } catch (...) {
        reachable = false;
    }
    if (reachable) return;
    // The timer is stopped so that no further keep-alive ticks reach a client that is tearing
    // down.
    if (FKeepAlive > 0) WorkThread().KillTimer();
    if (FShutDownFromServer) return;
    // The server is gone: nothing more is sent to it while the client tears down.
    FShutDownFromServer = true;
    if (OnTimeout) OnTimeout(*this);
    SetActive(false);
    BeginReconnect("the server does not answer");
}

TVelaClient::TConnectionState TVelaClient::ConnectionState() const {
    std::lock_guard lock(stateMutex_);
    TConnectionState state = state_;
    // The attempt count is read live from the reconnector rather than stored in state_.
    if (reconnector_) state.Attempts = reconnector_->Attempts();
    return state;
}

void TVelaClient::SetConnectionState(TConnectionState::TKind kind, const std::string& error) {
    std::lock_guard lock(stateMutex_);
    // Since changes only when the kind changes, so a repeated Reconnecting keeps the time of the
    // first one.
    if (state_.Kind != kind) state_.Since = NowLocal();
    state_.Kind = kind;
    // A disconnect without an error keeps the last error, so the reason for a failure survives
    // into the Disconnected state that follows it. Any other kind overwrites LastError, even with
    // an empty text.
    if (kind != TConnectionState::csDisconnected || !error.empty()) state_.LastError = error;
}

void TVelaClient::BeginReconnect(const std::string& reason) {
    if (!autoReconnect_ || destroying_ || designMode_) return;
    SetConnectionState(TConnectionState::csReconnecting, reason);
    std::string host;
    uint16_t port = 0;
    // Through a proxy the server's own address cannot be probed: every pause ends in an attempt.
    const bool proxied = !OptionValue(FCParams, "ua-proxy").empty() || !OptionValue(FCParams, "xml-proxy").empty();
    // Port 0 is also used when the server name cannot be split into host and port.
    if (proxied || !SplitServerAddress(FServerName, host, port)) port = 0;
    // The reconnector is created once. Its callback posts into the message queue, so every attempt
    // runs on the worker thread through HandleMsg.
    if (!reconnector_) reconnector_ = std::make_unique<TVelaReconnector>([this] { PostMsg(kMsgReconnect, nullptr, 0); });
    reconnector_->Start(host, port);
}

void TVelaClient::TryReconnect() {
    // A kMsgReconnect that arrives after reconnecting was stopped is ignored.
    if (!reconnector_ || !reconnector_->Running() || destroying_) return;
    if (FActive) {
        StopReconnecting();
        return;
    }
    try {
        SetActive(true);
    } catch (const std::exception& e) {
        if (FActive) return;  // connected; only part of the groups came back, which they report
        SetConnectionState(TConnectionState::csReconnecting, e.what());
        // The reconnector is told about the failure and schedules the next attempt itself.
        reconnector_->AttemptFailed();
    }
}

void TVelaClient::StopReconnecting() {
    if (reconnector_) reconnector_->Stop();
}

}  // namespace vela
