// The Perl engine proper, and the only source that sees the Perl headers.
// The program links no Perl library: every entry point it calls is a
// function pointer here, bound by name after the library named by
// `perl-dll` has been loaded. With a threaded Perl the interpreter's
// variables are fields of the interpreter, so only functions (and three
// constants telling the library's version) are bound.
//
// Rules every function here keeps: the main interpreter is used only under
// main_lock; a call into the script sits inside an eval and a jump guard,
// so neither `die` nor `exit` leaves it; values the script may have changed
// are read from the flags and buffers alone, so that reading them never
// runs Perl code (ties, overloading, warnings) outside an eval; and no
// frame that calls into Perl holds an object with a destructor, since an
// error would jump over it.
#include "perl/engine.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "perl/capture.h"
#include "perl/functions.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "platform/thread.h"
#include "util/number.h"

// The headers' attributes then land on pointer declarations.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
#pragma GCC diagnostic ignored "-Wparentheses"
#pragma GCC diagnostic ignored "-Wpedantic"

// Every function the Perl headers' macros reach is a bound pointer: the
// build renames each name of entry_points.inc to (*bound_<name>), so the
// headers declare bound_<name> as a pointer of the right type; the
// definitions follow the headers.

// The context is always asked for through the bound functions, never
// through the library's thread key (a data symbol).
#define PERL_NO_GET_CONTEXT
#define PERL_GET_CONTEXT Perl_get_context()
#define PERL_SET_CONTEXT(t) Perl_set_context((void*)(t))

#include <EXTERN.h>
#include <perl.h>
#include <XSUB.h>

// The pointers' definitions. Nothing else of the library is named by this
// object file: the program does not link it, so a name the list lacks
// fails the link.
#define PERL_ENTRY(name) decltype(bound_##name) bound_##name = nullptr;
#define PERL_ENTRY_DEFINED_BY_HEADERS(name)
#define PERL_EXTENSION(name) XSUBADDR_t bound_##name = nullptr;
#include "perl/entry_points.inc"
#undef PERL_ENTRY
#undef PERL_ENTRY_DEFINED_BY_HEADERS
#undef PERL_EXTENSION
#pragma GCC diagnostic pop

namespace {

struct entry_point {
    const char* name;
    void** slot;
};

// The names reach ENTRY_ROW already quoted and pasted, so the build's
// renames of them do not apply.
#define ENTRY_ROW(text, slot) {text, reinterpret_cast<void**>(&slot)},
#define PERL_ENTRY(name) ENTRY_ROW(#name, bound_##name)
#define PERL_ENTRY_DEFINED_BY_HEADERS(name) ENTRY_ROW(#name, bound_##name)
#define PERL_EXTENSION(name) ENTRY_ROW(#name, bound_##name)
const entry_point entry_points[] = {
#include "perl/entry_points.inc"
};
#undef PERL_ENTRY
#undef PERL_ENTRY_DEFINED_BY_HEADERS
#undef PERL_EXTENSION
#undef ENTRY_ROW

// Constants of the library itself, compared with the headers' before any
// interpreter is made, and the opcode table the engine changes once.
const U8* lib_revision = nullptr;
const U8* lib_version = nullptr;
const U16* lib_interp_size = nullptr;
Perl_ppaddr_t* lib_ppaddr = nullptr;

void* g_lib = nullptr;
std::atomic<PerlInterpreter*> g_main{nullptr};
os_mutex* g_main_lock = nullptr;
bool g_sys_inited = false;

// Script code ran in this thread since the last leave: what it may have
// changed of the signal handling is put back then.
thread_local int tl_ran_perl = 0;

// The interpreter's command line: an empty program name and the script.
// Perl may write into these when the script assigns $0.
char g_arg0[1] = "";
char g_arg1[PATH_BUF] = "";
char* g_argv[3] = {g_arg0, g_arg1, nullptr};

const char* const XS_FILE = "perlhooks";

PerlInterpreter* current() { return static_cast<PerlInterpreter*>(Perl_get_context()); }

// --- functions published to the script -------------------------------------

// An argument as text; undef gives "". Copied, since the program's calls
// may run hooks that change the value.
void arg_text(pTHX_ SV* sv, char* buf, size_t cap);

XS_INTERNAL(xs_Log)
{
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    if (items != 1 && items != 2) {
        Log(1, "wrong params number to Log (need 1 or 2, exist %d)", (int)items);
        XSRETURN_EMPTY;
    }
    int level = 3;
    if (items == 2) level = (int)SvIV(ST(0));
    char text[1024];
    arg_text(aTHX_ ST(items - 1), text, sizeof text);
    perlfn_log(level, text);
    XSRETURN_EMPTY;
}

// The arguments from first on as texts, in a buffer freed with the call's
// temporaries (so an error cannot leak it).
const char** arg_texts(pTHX_ I32 ax, I32 first, I32 items)
{
    I32 n = items - first;
    SV* store = sv_2mortal(newSV((STRLEN)(n + 1) * sizeof(char*)));
    const char** out = reinterpret_cast<const char**>(SvPVX(store));
    for (I32 i = 0; i < n; i++) {
        SV* sv = ST(first + i);
        out[i] = SvOK(sv) ? SvPV_nolen(sv) : "";
    }
    return out;
}

XS_INTERNAL(xs_aeq)
{
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    if (items < 2) {
        Log(1, "aeq() requires 2 or more parameters, %d exist", (int)items);
        XSRETURN_UNDEF;
    }
    const char** args = arg_texts(aTHX_ ax, 0, items);
    int r = perlfn_aeq(args, (int)items);
    if (r < 0) XSRETURN_UNDEF;
    XSRETURN_IV(r);
}

XS_INTERNAL(xs_arm)
{
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    if (items < 2) {
        Log(1, "arm() requires 2 or more parameters, %d exist", (int)items);
        XSRETURN_UNDEF;
    }
    SV* ref = ST(0);
    if (!SvROK(ref) || SvTYPE(SvRV(ref)) != SVt_PVAV) {
        Log(1, "first parameter to arm() should be array reference");
        XSRETURN_UNDEF;
    }
    AV* av = reinterpret_cast<AV*>(SvRV(ref));
    const char** patterns = arg_texts(aTHX_ ax, 1, items);
    SSize_t len = av_top_index(av) + 1;
    SV* flags = sv_2mortal(newSV((STRLEN)len + 1));
    char* keep = SvPVX(flags);
    perlfn_patterns* p = perlfn_patterns_make(patterns, (int)(items - 1));
    IV removed = 0;
    for (SSize_t i = 0; i < len; i++) {
        SV** e = av_fetch(av, i, 0);
        const char* text = e && SvOK(*e) ? SvPV_nolen(*e) : "";
        keep[i] = !(text[0] && perlfn_patterns_match(p, text));
        if (!keep[i]) removed++;
    }
    perlfn_patterns_free(p);
    if (removed) {
        AV* kept = reinterpret_cast<AV*>(sv_2mortal(reinterpret_cast<SV*>(newAV())));
        for (SSize_t i = 0; i < len; i++) {
            if (!keep[i]) continue;
            SV** e = av_fetch(av, i, 0);
            av_push(kept, e ? SvREFCNT_inc(*e) : newSV(0));
        }
        av_clear(av);
        SSize_t n = av_top_index(kept) + 1;
        for (SSize_t i = 0; i < n; i++) {
            SV** e = av_fetch(kept, i, 0);
            av_push(av, e ? SvREFCNT_inc(*e) : newSV(0));
        }
    }
    XSRETURN_IV(removed);
}

XS_INTERNAL(xs_msg_send)
{
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    if (items != 2) {
        Log(1, "wrong params number to msg_send (needs 2, exist %d)", (int)items);
        XSRETURN_EMPTY;
    }
    SV* state = get_sv("__state", 0);
    int type = (int)(SvIV(ST(0)) & 0xff);
    // A mortal copy outlives the hooks the queued message runs.
    SV* copy = sv_2mortal(newSVsv(ST(1)));
    const char* text = SvOK(copy) ? SvPV_nolen(copy) : "";
    perlfn_msg_send(state != nullptr, state && SvOK(state) ? (int64_t)SvIV(state) : 0, type,
                    text);
    XSRETURN_EMPTY;
}

// `exit` in a hook would end the daemon; it dies instead, which the call's
// eval catches like any other error.
OP* pp_exit_refused(pTHX)
{
    dSP;
    IV code = 0;
    if ((PL_op->op_private & OPpARG4_MASK) >= 1) {
        SV* sv = POPs;
        if (sv && SvOK(sv)) code = SvIV(sv);
    }
    PUTBACK;
    Perl_croak(aTHX_ "exit(%" IVdf ") called", code);
    return NORMAL;
}

void register_perl_functions(pTHX)
{
    newXS("DynaLoader::boot_DynaLoader", bound_boot_DynaLoader, XS_FILE);
    newXS("Log", xs_Log, XS_FILE);
    newXS("aeq", xs_aeq, XS_FILE);
    newXS("arm", xs_arm, XS_FILE);
    newXS("msg_send", xs_msg_send, XS_FILE);
}

// --- reading values without running Perl code -------------------------------

int64_t number_of(SV* sv)
{
    if (!sv || !SvOK(sv)) return 0;
    if (SvROK(sv)) return (int64_t)PTR2IV(SvRV(sv));
    if (SvIOKp(sv)) return SvIsUV(sv) ? (int64_t)SvUVX(sv) : (int64_t)SvIVX(sv);
    if (SvNOKp(sv)) {
        NV d = SvNVX(sv);
        if (d != d) return 0;
        if (d >= 9.2e18) return INT64_MAX;
        if (d <= -9.2e18) return INT64_MIN;
        return (int64_t)d;
    }
    // As Perl reads a string: its leading number ("12abc" is 12).
    if (SvPOKp(sv)) return parse_leading_decimal(SvPVX(sv), INT64_MIN, INT64_MAX);
    return 0;
}

int truth_of(SV* sv)
{
    if (!sv || !SvOK(sv)) return 0;
    if (SvROK(sv)) return 1;
    if (SvPOKp(sv)) {
        const char* p = SvPVX(sv);
        STRLEN n = SvCUR(sv);
        return !(n == 0 || (n == 1 && p[0] == '0'));
    }
    if (SvIOKp(sv)) return SvIVX(sv) != 0;
    if (SvNOKp(sv)) return SvNVX(sv) != 0.0;
    return 0;
}

void text_of(pTHX_ SV* sv, char* buf, size_t cap)
{
    if (!buf || !cap) return;
    buf[0] = 0;
    if (!sv || !SvOK(sv)) return;
    const char* p = nullptr;
    STRLEN n = 0;
    if (SvPOKp(sv)) {
        p = SvPVX(sv);
        n = SvCUR(sv);
    } else if (SvROK(sv)) {
        ENTER;
        p = sv_2pv_flags(sv, &n, SV_SKIP_OVERLOAD);
        if (p) {
            n = n < cap - 1 ? n : cap - 1;
            std::memcpy(buf, p, n);
            buf[n] = 0;
        }
        LEAVE;
        return;
    } else {
        p = sv_2pv_flags(sv, &n, 0);
    }
    if (!p) return;
    n = n < cap - 1 ? n : cap - 1;
    std::memcpy(buf, p, n);
    buf[n] = 0;
}

void arg_text(pTHX_ SV* sv, char* buf, size_t cap)
{
    buf[0] = 0;
    if (!SvOK(sv)) return;
    STRLEN n;
    const char* p = SvPV(sv, n);
    n = n < cap - 1 ? n : cap - 1;
    std::memcpy(buf, p, n);
    buf[n] = 0;
}

engine_value value_of(pTHX_ SV* sv, char* text, size_t cap)
{
    engine_value v{};
    if (text && cap) text[0] = 0;
    if (!sv) return v;
    v.exists = 1;
    v.defined = SvOK(sv) ? 1 : 0;
    v.truth = truth_of(sv);
    v.iv = number_of(sv);
    if (v.defined) text_of(aTHX_ sv, text, cap);
    return v;
}

// --- the program's own variables -------------------------------------------

// The scalar of a package variable, made plain and writable: magic (a tie)
// is removed, and a name aliased to one of the interpreter's shared
// constants gets a scalar of its own instead of changing the constant.
SV* own_scalar(pTHX_ const char* name)
{
    GV* gv = gv_fetchpv(name, GV_ADD, SVt_PV);
    SV* sv = GvSVn(gv);
    if (SvIMMORTAL(sv) || (SvFLAGS(sv) & SVf_PROTECT)) {
        SV* fresh = newSV(0);
        GvSV(gv) = fresh;
        SvREFCNT_dec(sv);
        sv = fresh;
    }
    if (SvMAGICAL(sv)) mg_free(sv);
    SvREADONLY_off(sv);
    return sv;
}

AV* own_array(pTHX_ const char* name)
{
    AV* av = get_av(name, GV_ADD);
    if (SvMAGICAL(av)) mg_free(reinterpret_cast<SV*>(av));
    SvREADONLY_off(av);
    return av;
}

HV* own_hash(pTHX_ const char* name)
{
    HV* hv = get_hv(name, GV_ADD);
    if (SvMAGICAL(hv)) mg_free(reinterpret_cast<SV*>(hv));
    SvREADONLY_off(hv);
    return hv;
}

SV* str_sv(pTHX_ const char* text)
{
    return text ? newSVpv(text, 0) : newSV(0);
}

SV* marked(SV* sv, int ro)
{
    if (ro) SvREADONLY_on(sv);
    return sv;
}

// An array whose elements the script may reach without running code (an
// untied one); null otherwise.
AV* plain_array(pTHX_ const char* name)
{
    AV* av = get_av(name, 0);
    if (!av || SvRMAGICAL(av)) return nullptr;
    return av;
}

SV* plain_element(AV* av, SSize_t i)
{
    if (i < 0 || i > AvFILLp(av)) return nullptr;
    return AvARRAY(av)[i];
}

// --- calls -----------------------------------------------------------------

void report_error(const char* hook, const char* text)
{
    if (!text[0]) text = "(empty error message)";
    size_t n = std::strlen(text);
    // The one line feed every message of `die` ends with is not a line.
    bool ends_lf = n > 0 && text[n - 1] == '\n';
    const char* lf = static_cast<const char*>(std::memchr(text, '\n', ends_lf ? n - 1 : n));
    if (!lf) {
        Log(1, "Perl %s error: %.*s", hook, (int)(ends_lf ? n - 1 : n), text);
        return;
    }
    Log(1, "Perl %s error below:", hook);
    const char* p = text;
    const char* end = text + (ends_lf ? n - 1 : n);
    while (p <= end) {
        const char* e = static_cast<const char*>(std::memchr(p, '\n', (size_t)(end - p)));
        if (!e) e = end;
        Log(1, "  %.*s", (int)(e - p), p);
        p = e + 1;
    }
}

struct call_args {
    const char* name;
    int scalar;
    char* text;
    size_t cap;
    engine_defsv* defsv;
    engine_result* r;
};

void call_sub(pTHX_ call_args* a)
{
    dSP;
    ENTER;
    SAVETMPS;
    if (a->defsv) {
        // A `local $_` of the call, so that an alias of $_ in a caller
        // (a loop that logs) is never written.
        save_scalar(PL_defgv);
        SV* d = GvSVn(PL_defgv);
        if (a->defsv->in)
            sv_setpvn(d, a->defsv->in, std::strlen(a->defsv->in));
    }
    PUSHMARK(SP);
    PUTBACK;
    I32 flags = G_EVAL | G_NOARGS | (a->scalar ? G_SCALAR : (G_VOID | G_DISCARD));
    I32 count = call_pv(a->name, flags);
    SPAGAIN;
    if (a->scalar && count > 0) {
        SV* sv = POPs;
        a->r->defined = SvOK(sv) ? 1 : 0;
        a->r->truth = truth_of(sv);
        a->r->iv = number_of(sv);
        if (a->text) text_of(aTHX_ sv, a->text, a->cap);
    }
    if (a->defsv && a->defsv->out) {
        SV* d = GvSV(PL_defgv);
        a->defsv->out_defined = d && SvOK(d) ? 1 : 0;
        text_of(aTHX_ d, a->defsv->out, a->defsv->cap);
    }
    PUTBACK;
    FREETMPS;
    LEAVE;
}

// The call inside a jump guard: 0 when it returned, else the jump's code
// (an `exit` that got past the refusal, or an error outside the eval).
int guarded_call(pTHX_ call_args* a, SSize_t* oldsp, I32* oldscope)
{
    int ret;
    dJMPENV;
    *oldsp = PL_stack_sp - PL_stack_base;
    *oldscope = PL_scopestack_ix;
    JMPENV_PUSH(ret);
    if (ret == 0) call_sub(aTHX_ a);
    JMPENV_POP;
    return ret;
}

} // namespace

// --- life cycle ------------------------------------------------------------

int engine_load(const char* dll)
{
    g_lib = os_dl_open(dll);
    if (!g_lib) {
        Log(1, "perl_init(): can't load library %s", dll);
        return 0;
    }
    Log(9, "perl_init(): load library: %p", g_lib);
    for (const entry_point& e : entry_points) {
        void* p = os_dl_sym(g_lib, e.name);
        if (!p) {
            Log(1, "perl_init(): can't load method %s", e.name);
            return 0;
        }
        Log(9, "perl_init(): load method %s: %p", e.name, p);
        *e.slot = p;
    }
    lib_revision = static_cast<const U8*>(os_dl_sym(g_lib, "PL_revision"));
    lib_version = static_cast<const U8*>(os_dl_sym(g_lib, "PL_version"));
    lib_interp_size = static_cast<const U16*>(os_dl_sym(g_lib, "PL_interp_size"));
    lib_ppaddr = static_cast<Perl_ppaddr_t*>(os_dl_sym(g_lib, "PL_ppaddr"));
    if (!lib_revision || !lib_version || !lib_interp_size || !lib_ppaddr) {
        Log(1, "perl_init(): can't load method %s",
            !lib_revision ? "PL_revision"
            : !lib_version ? "PL_version"
            : !lib_interp_size ? "PL_interp_size" : "PL_ppaddr");
        return 0;
    }
    if (*lib_revision != PERL_REVISION || *lib_version != PERL_VERSION ||
        *lib_interp_size != sizeof(PerlInterpreter)) {
        Log(1, "perl_init(): %s is Perl %u.%u with a %u-byte interpreter, not Perl %u.%u with %u bytes",
            dll, (unsigned)*lib_revision, (unsigned)*lib_version, (unsigned)*lib_interp_size,
            (unsigned)PERL_REVISION, (unsigned)PERL_VERSION, (unsigned)sizeof(PerlInterpreter));
        return 0;
    }
    if (!g_main_lock) g_main_lock = os_mutex_create();
    if (!g_main_lock) {
        Log(1, "perl_init(): %s", error_text(os_errno()));
        return 0;
    }
    return 1;
}

int engine_parse(const char* script)
{
    std::snprintf(g_arg1, sizeof g_arg1, "%s", script);
    if (!g_sys_inited) {
        // The library's start-up sets process-wide signal dispositions
        // (SIGFPE ignored, which children would inherit); they are put back.
        os_signal_dispositions_save();
        int argc = 2;
        char** argv = g_argv;
        char** env = os_environ();
        PERL_SYS_INIT3(&argc, &argv, &env);
        os_signal_dispositions_restore();
        lib_ppaddr[OP_EXIT] = pp_exit_refused;
        g_sys_inited = true;
    }
    // The interpreter would otherwise switch the process to the locale of
    // the environment, and numbers in the log would follow it.
    int had_skip = os_getenv("PERL_SKIP_LOCALE_INIT") != nullptr;
    if (!had_skip) os_setenv("PERL_SKIP_LOCALE_INIT", "1");
    PerlInterpreter* p = perl_alloc();
    if (!p) {
        if (!had_skip) os_unsetenv("PERL_SKIP_LOCALE_INIT");
        return -1;
    }
    perl_construct(p);
    if (!had_skip) os_unsetenv("PERL_SKIP_LOCALE_INIT");
    PerlInterpreter* my_perl = p;
    // END blocks would run at the end of the main body; they wait for an
    // interpreter's destruction instead, which the main one never sees.
    PL_exit_flags |= PERL_EXIT_DESTRUCT_END;

    handle_perlerr_start();
    int rc = perl_parse(p, register_perl_functions, 2, g_argv, os_environ());
    handle_perlerr_stop();
    os_signal_dispositions_restore();
    Log(7, "perl_init(): parse rc=%d", rc);
    if (rc != 0) {
        perl_destruct(p);
        perl_free(p);
        Perl_set_context(nullptr);
        return rc;
    }
    g_main = p;
    return 0;
}

void engine_run()
{
    PerlInterpreter* p = g_main.load();
    if (!p) return;
    handle_perlerr_start();
    perl_run(p);
    handle_perlerr_stop();
    os_signal_dispositions_restore();
}

void* engine_main() { return g_main.load(); }

void* engine_current() { return g_main.load() ? Perl_get_context() : nullptr; }

void engine_make_main_current()
{
    if (PerlInterpreter* p = g_main.load()) Perl_set_context(p);
}

void engine_forget_main()
{
    if (!g_main_lock) return;
    os_mutex_lock(g_main_lock);
    g_main = nullptr;
    os_mutex_unlock(g_main_lock);
}

void* engine_clone()
{
    if (!g_main.load()) return nullptr;
    os_mutex_lock(g_main_lock);
    PerlInterpreter* parent = g_main.load();
    PerlInterpreter* c = nullptr;
    if (parent) {
        Perl_set_context(parent);
        c = perl_clone(parent, 0);
    }
    Perl_set_context(c);
    os_mutex_unlock(g_main_lock);
    os_signals_reblock();
    if (!c) return nullptr;
    PerlInterpreter* my_perl = c;
    if (PL_scopestack_ix == 0) ENTER;
    // The script's END blocks belong to the script, not to each session.
    if (PL_endav) {
        SvREFCNT_dec(PL_endav);
        PL_endav = nullptr;
    }
    return c;
}

void engine_destroy_clone(void* clone)
{
    if (!clone) return;
    PerlInterpreter* my_perl = static_cast<PerlInterpreter*>(clone);
    Perl_set_context(my_perl);
    PL_perl_destruct_level = 2;
    perl_destruct(my_perl);
    perl_free(my_perl);
    Perl_set_context(nullptr);
    os_signals_reblock();
}

// --- calls -----------------------------------------------------------------

int engine_enter()
{
    PerlInterpreter* main_interp = g_main.load();
    if (!main_interp) return 0;
    PerlInterpreter* cur = current();
    if (!cur) return 0;
    if (cur != main_interp) return 1;
    os_mutex_lock(g_main_lock);
    if (!g_main.load()) {
        os_mutex_unlock(g_main_lock);
        return 0;
    }
    return 2;
}

void engine_leave(int entered)
{
    if (!entered) return;
    // Only the main interpreter's %SIG is the process's; a clone's script
    // can still unblock signals in its own thread.
    if (tl_ran_perl) {
        if (entered == 2)
            os_signal_dispositions_restore();
        else
            os_signals_reblock();
        tl_ran_perl = 0;
    }
    if (entered == 2) os_mutex_unlock(g_main_lock);
}

engine_result engine_call(const char* name, int scalar, char* text, size_t cap,
                          engine_defsv* defsv)
{
    engine_result r{};
    if (text && cap) text[0] = 0;
    PerlInterpreter* my_perl = current();
    call_args a{name, scalar, text, cap, defsv, &r};
    SSize_t oldsp = 0;
    I32 oldscope = 0;
    int ret = guarded_call(aTHX_ & a, &oldsp, &oldscope);
    // Set after the call: a nested hook's leave has cleared it meanwhile.
    tl_ran_perl = 1;
    if (ret != 0) {
        // Only a jump past the eval gets here: the stacks are put back to
        // where the call began, and it counts as an error of the hook.
        PL_stack_sp = PL_stack_base + oldsp;
        while (PL_scopestack_ix > oldscope) LEAVE;
        r = engine_result{};
        r.died = 1;
        if (text && cap) text[0] = 0;
        report_error(name, "the hook ended the interpreter's run (exit)");
        return r;
    }
    SV* err = ERRSV;
    if (truth_of(err)) {
        char msg[4096];
        text_of(aTHX_ err, msg, sizeof msg);
        r = engine_result{};
        r.died = 1;
        if (text && cap) text[0] = 0;
        report_error(name, msg);
    }
    return r;
}

// --- values ----------------------------------------------------------------

int engine_sub_exists(const char* name)
{
    dTHXa(current());
    return get_cv(name, 0) != nullptr;
}

void engine_set_int(const char* name, int64_t v, int ro)
{
    dTHXa(current());
    SV* sv = own_scalar(aTHX_ name);
    sv_setiv(sv, (IV)v);
    marked(sv, ro);
}

void engine_set_str(const char* name, const char* text, int ro)
{
    dTHXa(current());
    SV* sv = own_scalar(aTHX_ name);
    if (text)
        sv_setpvn(sv, text, std::strlen(text));
    else
        sv_setsv(sv, &PL_sv_undef);
    marked(sv, ro);
}

void engine_set_bytes(const char* name, const void* bytes, size_t n, int ro)
{
    dTHXa(current());
    SV* sv = own_scalar(aTHX_ name);
    sv_setpvn(sv, static_cast<const char*>(bytes), n);
    marked(sv, ro);
}

engine_value engine_get(const char* name, char* text, size_t cap)
{
    dTHXa(current());
    return value_of(aTHX_ get_sv(name, 0), text, cap);
}

void engine_array_clear(const char* name)
{
    dTHXa(current());
    av_clear(own_array(aTHX_ name));
}

void engine_array_undef(const char* name)
{
    dTHXa(current());
    if (get_av(name, 0)) av_undef(own_array(aTHX_ name));
}

int engine_array_exists(const char* name)
{
    dTHXa(current());
    return get_av(name, 0) != nullptr;
}

void engine_array_readonly(const char* name, int ro)
{
    dTHXa(current());
    AV* av = get_av(name, GV_ADD);
    if (ro)
        SvREADONLY_on(av);
    else
        SvREADONLY_off(av);
}

void engine_array_push_str(const char* name, const char* text, int ro)
{
    dTHXa(current());
    av_push(own_array(aTHX_ name), marked(str_sv(aTHX_ text), ro));
}

void engine_array_push_ref(const char* name, engine_obj obj, int ro)
{
    dTHXa(current());
    av_push(own_array(aTHX_ name), marked(newRV_noinc(static_cast<SV*>(obj)), ro));
}

int64_t engine_array_len(const char* name)
{
    dTHXa(current());
    AV* av = get_av(name, 0);
    if (!av) return -1;
    if (SvRMAGICAL(av)) return 0;
    return (int64_t)AvFILLp(av) + 1;
}

engine_value engine_array_get(const char* name, int64_t i, char* text, size_t cap)
{
    dTHXa(current());
    AV* av = plain_array(aTHX_ name);
    if (!av) {
        if (text && cap) text[0] = 0;
        return engine_value{};
    }
    SV* sv = plain_element(av, (SSize_t)i);
    engine_value v = value_of(aTHX_ sv, text, cap);
    return v;
}

engine_obj engine_array_get_hash(const char* name, int64_t i)
{
    dTHXa(current());
    AV* av = plain_array(aTHX_ name);
    if (!av) return nullptr;
    SV* sv = plain_element(av, (SSize_t)i);
    if (!sv || !SvROK(sv)) return nullptr;
    SV* target = SvRV(sv);
    if (SvTYPE(target) != SVt_PVHV || SvRMAGICAL(target)) return nullptr;
    return target;
}

void engine_hash_clear(const char* name)
{
    dTHXa(current());
    hv_clear(own_hash(aTHX_ name));
}

void engine_hash_store_int(const char* name, const char* key, int64_t v, int ro)
{
    dTHXa(current());
    hv_store(own_hash(aTHX_ name), key, (I32)std::strlen(key), marked(newSViv((IV)v), ro), 0);
}

void engine_hash_store_str(const char* name, const char* key, const char* text, int ro)
{
    dTHXa(current());
    hv_store(own_hash(aTHX_ name), key, (I32)std::strlen(key), marked(str_sv(aTHX_ text), ro), 0);
}

void engine_hash_store_ref(const char* name, const char* key, engine_obj obj, int ro)
{
    dTHXa(current());
    hv_store(own_hash(aTHX_ name), key, (I32)std::strlen(key),
             marked(newRV_noinc(static_cast<SV*>(obj)), ro), 0);
}

engine_obj engine_new_hash()
{
    dTHXa(current());
    return newHV();
}

engine_obj engine_new_array()
{
    dTHXa(current());
    return newAV();
}

void engine_obj_store_int(engine_obj hash, const char* key, int64_t v, int ro)
{
    dTHXa(current());
    hv_store(static_cast<HV*>(hash), key, (I32)std::strlen(key), marked(newSViv((IV)v), ro), 0);
}

void engine_obj_store_str(engine_obj hash, const char* key, const char* text, int ro)
{
    dTHXa(current());
    hv_store(static_cast<HV*>(hash), key, (I32)std::strlen(key), marked(str_sv(aTHX_ text), ro),
             0);
}

void engine_obj_push_str(engine_obj array, const char* text, int ro)
{
    dTHXa(current());
    av_push(static_cast<AV*>(array), marked(str_sv(aTHX_ text), ro));
}

engine_value engine_obj_get(engine_obj hash, const char* key, char* text, size_t cap)
{
    dTHXa(current());
    SV** e = hv_fetch(static_cast<HV*>(hash), key, (I32)std::strlen(key), 0);
    return value_of(aTHX_ e ? *e : nullptr, text, cap);
}

#if defined(__SANITIZE_ADDRESS__)
// The leak checker misreads the dynamic thread-local blocks of a library
// loaded at run time in a thread that is just ending, and then fails as a
// whole: thread-local storage is left out of its roots. What the loader
// and dlerror keep there (and in the loaded library's bookkeeping, kept to
// the end) would then look lost, and so would the main interpreter, which
// is left to the ending process by design, and the library's own caches.
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libperl.so\nleak:ld-linux-x86-64.so\nleak:_dlerror_run\n";
}
#endif
