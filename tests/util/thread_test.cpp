// Mutexes, auto-reset events, thread start and the process locks and events
// built on them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "platform/sys.h"
#include "platform/thread.h"
#include "platform/sem.h"
#include "util/thread.h"

namespace {

// Polls a condition until it holds or the deadline passes.
template <class F>
bool eventually(F f, int ms = 10000)
{
    uint64_t deadline = os_monotonic_ms() + ms;
    while (!f()) {
        if (os_monotonic_ms() > deadline)
            return false;
        os_sleep_ms(1);
    }
    return true;
}

TEST(Event, AutoResetAndTimeOut)
{
    os_event* e = os_event_create();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(os_event_wait(e, 0), 0); // created clear
    os_event_post(e);
    os_event_post(e); // posts do not count up
    EXPECT_EQ(os_event_wait(e, 0), 1);
    EXPECT_EQ(os_event_wait(e, 0), 0); // the wait cleared it
    uint64_t start = os_monotonic_ms();
    EXPECT_EQ(os_event_wait(e, 60), 0);
    EXPECT_GE(os_monotonic_ms() - start, 60u);
    os_event_destroy(e);
}

struct waiter {
    os_event* e;
    int64_t ms;
    std::atomic<int> result{-1};
};

void wait_thread(void* p)
{
    waiter* w = static_cast<waiter*>(p);
    w->result = os_event_wait(w->e, w->ms);
}

TEST(Event, OnePostWakesExactlyOneWaiter)
{
    os_event* e = os_event_create();
    waiter a, b;
    a.e = b.e = e;
    a.ms = b.ms = 1500;
    ASSERT_GE(os_thread_create(wait_thread, &a, 256 * 1024), 0);
    ASSERT_GE(os_thread_create(wait_thread, &b, 256 * 1024), 0);
    os_sleep_ms(50); // let both reach the wait (a late one only shortens the wait)
    os_event_post(e);
    // The woken one returns at once; the other runs into its time-out.
    ASSERT_TRUE(eventually([&] { return a.result >= 0 && b.result >= 0; }));
    EXPECT_EQ(a.result + b.result, 1);
    os_event_destroy(e);
}

TEST(Event, PostFromAnotherThreadEndsALongWait)
{
    os_event* e = os_event_create();
    waiter w;
    w.e = e;
    w.ms = -1; // no limit
    ASSERT_GE(os_thread_create(wait_thread, &w, 256 * 1024), 0);
    os_event_post(e);
    ASSERT_TRUE(eventually([&] { return w.result >= 0; }));
    EXPECT_EQ(w.result, 1);
    os_event_destroy(e);
}

struct locker {
    os_mutex* m;
    std::atomic<int> state{0}; // 1 trying, 2 held and released again
};

void lock_thread(void* p)
{
    locker* l = static_cast<locker*>(p);
    l->state = 1;
    os_mutex_lock(l->m);
    os_mutex_unlock(l->m);
    l->state = 2;
}

// A stranger's unlock must not release somebody else's lock.
void unlock_thread(void* p)
{
    locker* l = static_cast<locker*>(p);
    os_mutex_unlock(l->m);
    l->state = 3;
}

TEST(Mutex, ExcludesOtherThreadsAndMayBeReentered)
{
    os_mutex* m = os_mutex_create();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(os_mutex_lock(m), 1);
    EXPECT_EQ(os_mutex_lock(m), 1); // the holder may take it again
    locker l;
    l.m = m;
    ASSERT_GE(os_thread_create(unlock_thread, &l, 256 * 1024), 0);
    ASSERT_TRUE(eventually([&] { return l.state == 3; }));
    l.state = 0;
    ASSERT_GE(os_thread_create(lock_thread, &l, 256 * 1024), 0);
    ASSERT_TRUE(eventually([&] { return l.state >= 1; }));
    os_sleep_ms(30);
    EXPECT_EQ(l.state, 1); // still blocked
    os_mutex_unlock(m);
    os_sleep_ms(30);
    EXPECT_EQ(l.state, 1); // one level still held
    os_mutex_unlock(m);
    EXPECT_TRUE(eventually([&] { return l.state == 2; }));
    os_mutex_destroy(m);
}

struct block_seen {
    char text[16];
    const void* where;
    uint32_t tid;
};
std::atomic<int> g_block_done{0};
block_seen g_seen;

void block_thread(void* p)
{
    std::memcpy(g_seen.text, p, sizeof g_seen.text);
    g_seen.where = p;
    g_seen.tid = os_thread_id();
    g_block_done = 1;
}

TEST(ThreadStart, CopiesTheBlockAndReportsTheThreadId)
{
    char block[16] = "original";
    g_block_done = 0;
    int id = thread_start(block_thread, block, sizeof block);
    ASSERT_GE(id, 0);
    std::strcpy(block, "changed"); // the thread owns its own copy
    ASSERT_TRUE(eventually([] { return g_block_done == 1; }));
    EXPECT_STREQ(g_seen.text, "original");
    EXPECT_NE(g_seen.where, static_cast<const void*>(block));
    EXPECT_EQ(static_cast<uint32_t>(id), g_seen.tid);
    EXPECT_NE(g_seen.tid, os_thread_id());
}

TEST(ThreadStart, SizeZeroPassesThePointerItself)
{
    static char shared[16] = "as is";
    g_block_done = 0;
    ASSERT_GE(thread_start(block_thread, shared, 0), 0);
    ASSERT_TRUE(eventually([] { return g_block_done == 1; }));
    EXPECT_EQ(g_seen.where, static_cast<const void*>(shared));
}

room_lock g_room;
std::atomic<int> g_room_inside{0};
std::atomic<int> g_room_overlap{0};
std::atomic<int> g_room_done{0};

void room_thread(void*)
{
    for (int i = 0; i < 2000; i++) {
        room_guard g(g_room);
        room_guard again(g_room); // recursive: the holder may take it again
        if (g_room_inside.fetch_add(1) != 0) g_room_overlap++;
        g_room_inside.fetch_sub(1);
    }
    g_room_done++;
}

TEST(RoomLocks, UsableWithoutCreationAndHeldByOneThreadAtATime)
{
    const int threads = 4;
    for (int i = 0; i < threads; i++) ASSERT_GE(thread_start(room_thread, nullptr, 0), 0);
    ASSERT_TRUE(eventually([] { return g_room_done == threads; }));
    EXPECT_EQ(g_room_overlap.load(), 0);
}

TEST(ProcessEvents, PostWaitTimeOutAndClose)
{
    EXPECT_EQ(event_post(wake_event), -1); // not created yet
    EXPECT_EQ(event_wait(wake_event, 0), -1);
    event_create(wake_event);
    EXPECT_EQ(event_wait(wake_event, 0), -1); // clear: time-out
    EXPECT_EQ(event_post(wake_event), 0);
    EXPECT_EQ(event_wait(wake_event, 1), 0);
    EXPECT_EQ(event_wait(wake_event, 0), -1); // auto-reset
    event_close(wake_event);
    EXPECT_EQ(event_post(wake_event), -1);
    EXPECT_EQ(event_wait(wake_event, 1), -1);
    event_create(wake_event); // re-created: starts clear despite the close's post
    EXPECT_EQ(event_wait(wake_event, 0), -1);
    event_close(wake_event);
}

std::atomic<int> g_close_wait{-2};

void close_wait_thread(void*) { g_close_wait = event_wait(thread_end_event, 30); }

TEST(ProcessEvents, CloseReleasesAWaiter)
{
    event_create(thread_end_event);
    g_close_wait = -2;
    ASSERT_GE(thread_start(close_wait_thread, nullptr, 0), 0);
    os_sleep_ms(50); // let it reach the wait; were it late, it sees the close at once
    uint64_t start = os_monotonic_ms();
    event_close(thread_end_event);
    ASSERT_TRUE(eventually([] { return g_close_wait != -2; }));
    EXPECT_LT(os_monotonic_ms() - start, 20000u); // not its 30 s time-out
}

} // namespace
