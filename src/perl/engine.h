// The interpreter engine under the hooks: loading the Perl library and
// binding it, the main interpreter and the per-thread clones, calling a
// subroutine of the script safely, and plain access to the script's
// package variables. Nothing here knows what a hook means; the catalogue
// (hooks.cpp) and the configuration snapshot (setup.cpp) are built on it.
// Only engine.cpp sees the Perl headers; values cross this interface as
// integers and texts.
#pragma once
#include <cstddef>
#include <cstdint>

// --- life cycle ------------------------------------------------------------

// Loads the library and binds every entry point (logging each); 1 ok.
int engine_load(const char* dll);
// Creates the main interpreter in this thread and parses the script with
// the standard error captured. The parse result (0 ok); on failure the
// interpreter is gone again.
int engine_parse(const char* script);
// Runs the script's main body once, standard error captured.
void engine_run();
// The main interpreter, or null when the engine is off.
void* engine_main();
// The calling thread's current interpreter, or null.
void* engine_current();
// Makes the main interpreter current in the calling thread.
void engine_make_main_current();
// Forgets the main interpreter (the ending process keeps its memory).
void engine_forget_main();
// A clone of the main interpreter, current in the calling thread from now
// on; null when none could be made (the thread then has no interpreter).
void* engine_clone();
// Destroys a clone made by this thread; the thread has no interpreter
// afterwards.
void engine_destroy_clone(void* clone);

// --- calls -----------------------------------------------------------------

// Brackets every use of the thread's interpreter by a hook: nonzero when
// the engine is on and the thread has an interpreter (the main interpreter
// is then held for this thread until the matching leave, which is given
// the same value); 0 otherwise, with nothing to leave.
int engine_enter();
void engine_leave(int entered);

struct engine_result {
    int died;      // the subroutine died (already reported)
    int defined;   // the returned value is not undef
    int truth;     // by Perl's rules
    int64_t iv;    // as an integer
};
// $_ for one call, localised to it: set from in (when not null) before the
// call and read back into out (cap bytes) after it.
struct engine_defsv {
    const char* in;
    char* out;
    size_t cap;
    int out_defined;
};
// Calls the subroutine `name` with no arguments inside an eval, in scalar
// or void context. An error is reported as the hook's ("Perl %s error").
// The returned value's string form goes to text (cap bytes) when given.
engine_result engine_call(const char* name, int scalar, char* text, size_t cap,
                          engine_defsv* defsv = nullptr);

// --- values ----------------------------------------------------------------

// A value read back from the script.
struct engine_value {
    int exists;
    int defined;
    int truth;
    int64_t iv;
};

// An anonymous hash or array made for a reference; owned by whatever the
// reference is stored in.
using engine_obj = void*;

int engine_sub_exists(const char* name);

// Scalars of package main. The read-only flag is set (ro) or cleared on
// each store, so the program can always replace its own values.
void engine_set_int(const char* name, int64_t v, int ro);
void engine_set_str(const char* name, const char* text, int ro);  // null: undef
void engine_set_bytes(const char* name, const void* bytes, size_t n, int ro);
// Reads without creating; the string form goes to text (cap bytes) when
// given and the value is defined.
engine_value engine_get(const char* name, char* text, size_t cap);

// Arrays of package main.
void engine_array_clear(const char* name);       // created when missing
void engine_array_undef(const char* name);       // only when it exists
int engine_array_exists(const char* name);
void engine_array_readonly(const char* name, int ro);
void engine_array_push_str(const char* name, const char* text, int ro);
void engine_array_push_ref(const char* name, engine_obj obj, int ro);
int64_t engine_array_len(const char* name);      // -1 when missing
engine_value engine_array_get(const char* name, int64_t i, char* text, size_t cap);
// The hash an element refers to, or null.
engine_obj engine_array_get_hash(const char* name, int64_t i);

// Hashes of package main.
void engine_hash_clear(const char* name);        // created when missing
void engine_hash_store_int(const char* name, const char* key, int64_t v, int ro);
void engine_hash_store_str(const char* name, const char* key, const char* text, int ro);
void engine_hash_store_ref(const char* name, const char* key, engine_obj obj, int ro);

// Anonymous containers.
engine_obj engine_new_hash();
engine_obj engine_new_array();
void engine_obj_store_int(engine_obj hash, const char* key, int64_t v, int ro);
void engine_obj_store_str(engine_obj hash, const char* key, const char* text, int ro);
void engine_obj_push_str(engine_obj array, const char* text, int ro);
engine_value engine_obj_get(engine_obj hash, const char* key, char* text, size_t cap);
