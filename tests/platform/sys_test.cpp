// Error texts and their cache, platform identity, environment and clocks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/net.h"
#include "platform/sys.h"
#include "platform/thread.h"

namespace {

// Compares no more than the length of the prefix and stops at the end of s, so a text shorter than
// the prefix does not match. s must not be null.
bool starts_with(const char* s, const std::string& prefix)
{
    return std::strncmp(s, prefix.c_str(), prefix.size()) == 0;
}

TEST(ErrorText, CodePrefixSystemTextAndCachedPointer)
{
    const char* a = error_text(OS_ENOENT);
    ASSERT_NE(a, nullptr);
    std::string prefix = "{" + std::to_string(OS_ENOENT) + "} ";
    EXPECT_TRUE(starts_with(a, prefix)) << a;
    EXPECT_GT(std::strlen(a), prefix.size()); // the system's words follow
    EXPECT_EQ(error_text(OS_ENOENT), a);      // same object, not a new text
    EXPECT_NE(error_text(OS_EEXIST), a);
    EXPECT_STRNE(error_text(OS_EEXIST), a);
}

TEST(ErrorText, UnknownCodeStillGetsAText)
{
    const int code = 98765;
    const char* t = error_text(code);
    EXPECT_TRUE(starts_with(t, "{98765} ")) << t;
    // Codes without a system text are cached as well, so asking again gives the same pointer.
    EXPECT_EQ(error_text(code), t);
}

TEST(ErrorText, ResolverErrorsHaveTheirOwnTexts)
{
    std::vector<os_addr> out;
    int err = os_resolve("", OS_AF_INET, 0, &out); // refused by the resolver itself
    ASSERT_NE(err, 0);
    EXPECT_TRUE(out.empty());
    const char* t = error_text(err);
    EXPECT_TRUE(starts_with(t, "{" + std::to_string(err) + "} ")) << t;
    // Distinct from any errno text with the same small number.
    for (int small = 1; small < 12; small++) {
        // Resolver errors have small numbers of their own, which on some systems are negative. The
        // mapping has to move both signs away from errno values, or error_text would return the
        // wrong words.
        EXPECT_NE(os_resolver_error_code(-small), small);
        EXPECT_NE(os_resolver_error_code(small), small);
    }
    // The sign must survive the mapping, or two different resolver errors would share one text.
    EXPECT_NE(os_resolver_error_code(-2), os_resolver_error_code(2));
}

// One per thread. The counters and the results array are shared, but each thread writes only the
// slot at its own index, so the array needs no lock.
struct race_arg {
    std::atomic<int>* ready;
    std::atomic<int>* done;
    const char** results;
    int index;
};

void race_thread(void* p)
{
    race_arg* a = static_cast<race_arg*>(p);
    a->ready->fetch_add(1);
    // Holds every thread until all eight have arrived, so that their calls to error_text start as
    // close together as possible. The number must match the count of threads started, as with
    // fewer this loop would not end.
    while (a->ready->load() < 8) {
    }
    // No other test in this file asks for this code, so its text is not cached here by an earlier
    // one.
    a->results[a->index] = error_text(4242);
    // Counted after the result is stored. The test reads the array once this reaches 8, so the
    // order ensures that it sees all the pointers.
    a->done->fetch_add(1);
}

TEST(ErrorText, ConcurrentFirstCallsShareOneText)
{
    std::atomic<int> ready{0}, done{0};
    const char* results[8] = {};
    race_arg args[8];
    for (int i = 0; i < 8; i++) {
        args[i] = {&ready, &done, results, i};
        ASSERT_GE(os_thread_create(race_thread, &args[i], 256 * 1024), 0);
    }
    uint64_t deadline = os_monotonic_ms() + 10000;
    while (done.load() < 8 && os_monotonic_ms() < deadline)
        os_sleep_ms(1);
    ASSERT_EQ(done.load(), 8);
    for (int i = 1; i < 8; i++)
        EXPECT_EQ(results[i], results[0]);
    EXPECT_TRUE(starts_with(results[0], "{4242} "));
}

TEST(ErrorText, CleanupThenNewTexts)
{
    // Copied into a string because the cleanup ends the life of the cached texts. The comparison
    // below is therefore between words, not addresses.
    std::string before = error_text(OS_EACCES);
    error_text_cleanup();
    error_text_cleanup(); // twice is harmless
    const char* after = error_text(OS_EACCES);
    EXPECT_EQ(before, after);
    EXPECT_EQ(error_text(OS_EACCES), after);
}

TEST(Platform, IdentityOnPosix)
{
    EXPECT_EQ(os_is_nt(), 0);
    EXPECT_EQ(os_is_win9x(), 0);
    EXPECT_STREQ(os_name(), "Linux");
    EXPECT_GT(os_getpid(), 0);
}

TEST(Platform, Environment)
{
    EXPECT_EQ(os_setenv("NORVD_PLAT_TEST", "value 1"), 1);
    ASSERT_NE(os_getenv("NORVD_PLAT_TEST"), nullptr);
    EXPECT_STREQ(os_getenv("NORVD_PLAT_TEST"), "value 1");
    bool found = false;
    // The list ends with a null pointer and holds NAME=value strings. Finding the new entry shows
    // that os_setenv changes the same environment that os_environ lists.
    for (char** e = os_environ(); *e; ++e)
        found |= std::strcmp(*e, "NORVD_PLAT_TEST=value 1") == 0;
    EXPECT_TRUE(found);
    EXPECT_EQ(os_getenv("NORVD_PLAT_TEST_UNSET_NAME"), nullptr);
}

TEST(Platform, ClocksAndUtcConversion)
{
    struct tm tm;
    // The first number is midnight on the leap day, and 3661 seconds are one hour, one minute and
    // one second.
    os_gmtime(951782400 + 3661, &tm); // 2000-02-29 01:01:01 UTC
    EXPECT_EQ(tm.tm_year, 100);
    EXPECT_EQ(tm.tm_mon, 1);
    EXPECT_EQ(tm.tm_mday, 29);
    EXPECT_EQ(tm.tm_hour, 1);
    EXPECT_EQ(tm.tm_min, 1);
    EXPECT_EQ(tm.tm_sec, 1);
    os_gmtime(int64_t(4102444800), &tm); // 2100-01-01: past 2038
    EXPECT_EQ(tm.tm_year, 200);
    EXPECT_GT(os_time(), 1700000000);

    uint64_t a = os_monotonic_ms();
    os_sleep_ms(20);
    // Only a lower bound is checked, because a busy machine may sleep for longer than asked.
    EXPECT_GE(os_monotonic_ms() - a, 20u);
}

TEST(Platform, SecureRandomFillsTheBuffer)
{
    unsigned char a[64] = {}, b[64] = {};
    EXPECT_EQ(os_secure_random(a, sizeof a), 1);
    EXPECT_EQ(os_secure_random(b, sizeof b), 1);
    // Both buffers start as zeros, so a call that reported success without writing would leave
    // them equal. Two random fills of 64 bytes do not match in practice.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(os_secure_random(a, 0), 1);
}

TEST(Platform, DynamicLibraries)
{
    void* lib = os_dl_open("libm.so.6");
    ASSERT_NE(lib, nullptr) << os_dl_error();
    using fn = double (*)(double);
    // The look-up gives an untyped pointer, so the cast must name the real signature of sqrt; the
    // compiler cannot check it.
    fn f = reinterpret_cast<fn>(os_dl_sym(lib, "sqrt"));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f(16.0), 4.0);
    EXPECT_EQ(os_dl_sym(lib, "no_such_symbol_here"), nullptr);
    // The text is read right after the failed look-up, before another library call can change it.
    EXPECT_STRNE(os_dl_error(), "");
    // From here on f must not be called, since its code may be unmapped along with the library.
    os_dl_close(lib);
    EXPECT_EQ(os_dl_open("libno-such-library.so.9"), nullptr);
    EXPECT_NE(std::strlen(os_dl_error()), 0u);
}

} // namespace
