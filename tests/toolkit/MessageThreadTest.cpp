#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/Event.h"
#include "toolkit/VelaClient.h"

namespace vela {
namespace {

using namespace std::chrono_literals;

// Counts keep-alive ticks; handlers run on the delivery thread itself.
class TickCounter : public TdHandleComponent {
public:
    TickCounter() : TdHandleComponent(nullptr) {}
    ~TickCounter() override { StopMessageThread(); }
    void HandleMsg(TVelaMsg& msg) override {
        if (msg.MsgId == kMsgKeepAlive) {
            ++ticks;
            ticked.Set();
        }
    }
    void Set(int32_t ms) { WorkThread().SetTimer(ms); }
    void Kill() { WorkThread().KillTimer(); }
    std::atomic<int> ticks{0};
    Event ticked{true, false};
};

// A timer set while messages keep the delivery thread busy must still tick: setting it
// between the thread's look at the timer and its next wait once lost the wake-up for good.
TEST(MessageThread, ATimerSetAmidTrafficAlwaysTicks) {
    TickCounter component;
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        while (!stop) {
            component.PostMsg(1, nullptr, 0);
            std::this_thread::yield();
        }
    });
    int lost = 0;
    for (int i = 0; i < 100 && lost == 0; ++i) {
        component.Kill();
        component.ticked.Reset();
        component.Set(2);
        if (!component.ticked.WaitFor(2s)) ++lost;
    }
    stop = true;
    poster.join();
    EXPECT_EQ(lost, 0);
}

TEST(MessageThread, AKilledTimerStopsTicking) {
    TickCounter component;
    component.Set(10);
    ASSERT_TRUE(component.ticked.WaitFor(2s));
    component.Kill();
    std::this_thread::sleep_for(30ms);  // a tick already under way may still land
    const int settled = component.ticks;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(component.ticks, settled);
}

}  // namespace
}  // namespace vela
