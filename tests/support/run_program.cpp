// Whole-program test runner on top of the platform's shell runner: the
// shell does the redirections, env(1) the environment and timeout(1) the
// deadline, so the test needs no process handling of its own.
#include "run_program.h"

#include <atomic>
#include <cstdio>

#include "platform/fs.h"
#include "platform/proc.h"
#include "platform/sys.h"

namespace {

std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

std::string read_all(const std::string& path) {
    std::string text;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
    }
    return text;
}

std::string scratch_dir() {
    static std::atomic<int> counter{0};
    const char* tmp = os_getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    for (;;) {
        std::string d = base + "/norvd-run-" + std::to_string(os_getpid()) + "-" +
                        std::to_string(counter++);
        if (os_mkdir(d.c_str())) return d;
        if (os_errno() != OS_EEXIST) return "";
    }
}

}  // namespace

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, int deadline_seconds,
                       const std::string& cwd) {
    run_result r;
    std::string dir = scratch_dir();
    if (dir.empty()) return r;
    std::string out = dir + "/out", err = dir + "/err";

    std::string cmd;
    if (!cwd.empty()) cmd += "cd " + shell_quote(cwd) + " && ";
    cmd += "exec env";
    for (const std::string& e : env) {
        if (!e.empty() && e[0] == '-') cmd += " -u " + shell_quote(e.substr(1));
        else cmd += " " + shell_quote(e);
    }
    // The program can still catch TERM; KILL follows two seconds later.
    cmd += " timeout -k 2 " + std::to_string(deadline_seconds) + " " + shell_quote(program);
    for (const std::string& a : args) cmd += " " + shell_quote(a);
    cmd += " </dev/null >" + shell_quote(out) + " 2>" + shell_quote(err);

    int code = -1;
    if (os_run_shell(cmd.c_str(), &code) == OS_RUN_OK) {
        r.exit_code = code;
        // timeout(1) reports 124 when it stopped the program, 137 after KILL.
        r.timed_out = code == 124 || code == 137;
    }
    r.out = read_all(out);
    r.err = read_all(err);
    os_unlink(out.c_str());
    os_unlink(err.c_str());
    os_rmdir(dir.c_str());
    return r;
}
