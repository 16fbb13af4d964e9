// Service logic that is the same on every system: the stored argument list,
// the Win9x service names and command line, and the answers of the service
// entry points where the system has no service manager.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_match.h"
#include "log/log.h"
#include "process/service.h"
#include "process/getopt.h"
#include "process/options.h"
#include "util/mem.h"

namespace {

// Checks the service code that works on text and globals: rebuilding an argument list without its
// service switches, normalising the Win9x service name, composing the Win9x command line, and the
// answers given where no service manager exists. The first three are table-driven, with make_argv
// turning each row into a null-terminated argv. The name and dispatch tests work through shared
// globals such as service_name, service_action and w9x_running, so they set these up before each
// call.
std::vector<char*> make_argv(const std::vector<const char*>& words) {
    std::vector<char*> v;
    for (const char* w : words) v.push_back(const_cast<char*>(w));
    v.push_back(nullptr);
    return v;
}

struct args_case {
    const char* optstring;
    std::vector<const char*> argv;  // with the program name
    std::vector<std::string> expect;
};

class ServiceArgs : public ::testing::TestWithParam<args_case> {};

TEST_P(ServiceArgs, RebuildsTheCommandLine) {
    const args_case& c = GetParam();
    std::vector<char*> argv = make_argv(c.argv);
    // The first result word comes from the path passed in, not from argv[0]: "norvd" goes in and
    // "/opt/fido/norvd" comes out.
    EXPECT_EQ(make_service_args("/opt/fido/norvd", (int)argv.size() - 1, argv.data(), c.optstring),
              c.expect);
}

// Service letters are cut out of a group and the rest stays: "-civ" becomes "-cv", and a word with
// nothing left, such as "-i", disappears. The option string tells which letters take an argument.
// So in "-ciSx" the x belongs to S and is kept, in "-it start" both words go, and a "--" after -S
// is the service name, not the end of the options.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceArgs,
    ::testing::Values(
        args_case{NORVD_OPTIONS,
                  {"norvd", "-i", "-c", "-Pnode", "-S", "x", "cfg"},
                  {"/opt/fido/norvd", "-c", "-Pnode", "-S", "x", "cfg"}},
        args_case{NORVD_OPTIONS,
                  {"norvd", "-i", "-S", "My Mailer", "cfg"},
                  {"/opt/fido/norvd", "-S", "My Mailer", "cfg"}},
        args_case{NORVD_OPTIONS, {"norvd", "-iT", "cfg"}, {"/opt/fido/norvd", "-T", "cfg"}},
        args_case{NORVD_OPTIONS,
                  {"norvd", "-civ", "-P", "2:5020/1", "cfg", "extra"},
                  {"/opt/fido/norvd", "-cv", "-P", "2:5020/1", "cfg", "extra"}},
        args_case{NORVD_OPTIONS, {"norvd", "-ciSx", "cfg"}, {"/opt/fido/norvd", "-cSx", "cfg"}},
        args_case{NORVD_OPTIONS, {"norvd", "-i"}, {"/opt/fido/norvd"}},
        // The end-of-options word stays, so the name is read back the same way.
        args_case{NORVD_OPTIONS, {"norvd", "-i", "--", "-cfg"}, {"/opt/fido/norvd", "--", "-cfg"}},
        args_case{NORVD_OPTIONS, {"norvd", "-S", "--", "cfg"}, {"/opt/fido/norvd", "-S", "--", "cfg"}},
        // t and its argument go, attached or not.
        args_case{NORVD9X_OPTIONS,
                  {"norvd9x", "-it", "start", "-ctstop", "-C", "cfg"},
                  {"/opt/fido/norvd", "-c", "-C", "cfg"}},
        args_case{NORVD9X_OPTIONS, {"norvd9x", "-u", "-q", "cfg"}, {"/opt/fido/norvd", "-q", "cfg"}}));

TEST(ServiceArgs, LeavesTheScannerReportingOn) {
    // The unknown letter -x makes the scan meet an error. getopt_print is a global shared with
    // later scans, so it has to be 1 again afterwards or their errors would go unreported.
    std::vector<char*> argv = make_argv({"norvd", "-x", "cfg"});
    make_service_args("p", 3, argv.data(), NORVD_OPTIONS);
    EXPECT_EQ(getopt_print, 1);
}

struct name_case {
    int action;
    const char* given;   // nullptr: no -S
    const char* expect;  // nullptr: stays unset
};

class W9xName : public ::testing::TestWithParam<name_case> {};

TEST_P(W9xName, Normalises) {
    const name_case& c = GetParam();
    options_reset();
    service_action = c.action;
    if (c.given) service_name = mem_strdup(c.given);
    w9x_service_name_fix();
    if (c.expect) {
        ASSERT_NE(service_name, nullptr);
        EXPECT_STREQ(service_name, c.expect);
    } else {
        EXPECT_EQ(service_name, nullptr);
    }
    // Resets once more so that the action and name set here do not leak into tests that run later.
    options_reset();
}

// A name gets the prefix unless it already has it: "box" becomes "norvd9x-service-box", and the
// full form stays as it is. The check is exact, so a prefix in capitals, without the dash before
// the rest, or with nothing after the dash is treated as an ordinary name and prefixed again. With
// action 2, "all" is left alone in either case. A missing name gets the default only when there is
// an action.
INSTANTIATE_TEST_SUITE_P(
    Cases, W9xName,
    ::testing::Values(name_case{0, nullptr, nullptr}, name_case{1, nullptr, "norvd9x-service"},
                      name_case{-4, nullptr, "norvd9x-service"},
                      name_case{4, nullptr, "norvd9x-service"},
                      name_case{1, "box", "norvd9x-service-box"},
                      name_case{0, "box", "norvd9x-service-box"},
                      name_case{1, "norvd9x-service-box", "norvd9x-service-box"},
                      name_case{1, "norvd9x-service", "norvd9x-service"},
                      name_case{1, "norvd9x-service-", "norvd9x-service-norvd9x-service-"},
                      name_case{1, "norvd9x-servicebox", "norvd9x-service-norvd9x-servicebox"},
                      name_case{1, "NORVD9X-SERVICE", "norvd9x-service-NORVD9X-SERVICE"},
                      name_case{2, "all", "all"}, name_case{2, "ALL", "ALL"},
                      name_case{1, "My Box", "norvd9x-service-My Box"}));

struct cmdline_case {
    std::vector<const char*> argv;
    std::string expect;
};

class W9xCommandLine : public ::testing::TestWithParam<cmdline_case> {};

TEST_P(W9xCommandLine, QuotesWordsWithSpaces) {
    const cmdline_case& c = GetParam();
    std::vector<char*> argv = make_argv(c.argv);
    EXPECT_EQ(w9x_command_line((int)argv.size() - 1, argv.data()), c.expect);
}

// The -i switch is replaced by --service right after the program name, and other letters of its
// group follow in their own word: "-ic" gives "--service -c". Words with a space are put in
// quotes, the program path included.
INSTANTIATE_TEST_SUITE_P(
    Cases, W9xCommandLine,
    ::testing::Values(
        cmdline_case{{"norvd9x", "-i", "cfg"}, "norvd9x --service cfg"},
        cmdline_case{{"C:\\Program Files\\norvd9x.exe", "-i", "-S", "my box", "C:\\fido\\my cfg"},
                     "\"C:\\Program Files\\norvd9x.exe\" --service -S \"my box\" \"C:\\fido\\my cfg\""},
        cmdline_case{{"norvd9x", "-ic", "-Pnode", "cfg"}, "norvd9x --service -c -Pnode cfg"}));

TEST(NtService, ConsoleStartIsNotAService) {
    EXPECT_EQ(tell_start_ntservice(), 1);
    EXPECT_EQ(service_mode, 0);
    EXPECT_STREQ(service_key_name, "norvd-service");
}

TEST(NtService, CommandIsRefused) {
    EXPECT_EXIT(ntservice_command(), ::testing::ExitedWithCode(1),
                fatal_line_re("Can't operate witn Windows NT services: incompatible OS type"));
}

TEST(W9xDispatch, NormalStartGoesOn) {
    options_reset();
    // Cleared by hand so that the 1 found afterwards can come only from the dispatch call.
    w9x_running = 0;
    EXPECT_EQ(w9x_service_dispatch(0, nullptr), -1);
    EXPECT_EQ(w9x_running, 1);
    EXPECT_EQ(service_name, nullptr);
}

class W9xDispatchRefused : public ::testing::TestWithParam<int> {};

// A refused action is reported by the return value 1, not by an exit, and w9x_running must stay 0.
// The child turns this into exit code 0 or 2, which lets EXPECT_EXIT check the stderr text as
// well.
TEST_P(W9xDispatchRefused, ServiceSwitchEndsWithOne) {
    int action = GetParam();
    EXPECT_EXIT(
        {
            options_reset();
            service_action = action;
            w9x_running = 0;
            int rc = w9x_service_dispatch(0, nullptr);
            exit(rc == 1 && !w9x_running ? 0 : 2);
        },
        ::testing::ExitedWithCode(0),
        "^  [0-9]{2}:[0-9]{2} \\[[0-9]+\\] Can't operate witn Windows 9x services: "
        "incompatible OS type\n$");
}

// These are the nonzero action codes the option parser can store, so every service switch is
// covered.
INSTANTIATE_TEST_SUITE_P(Actions, W9xDispatchRefused, ::testing::Values(1, -1, 2, -2, 3, 4, -4));

}  // namespace
