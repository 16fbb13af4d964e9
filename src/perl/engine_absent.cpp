// The engine of a build made without the Perl headers: no library can be
// bound, so every start fails with the loading line and the program runs
// without hooks. The values interface is never reached without a main
// interpreter; its bodies only keep the link whole.
#include "perl/engine.h"

#include "log/log.h"

int engine_load(const char* dll)
{
    Log(1, "perl_init(): can't load library %s", dll);
    return 0;
}
int engine_parse(const char*) { return -1; }
void engine_run() {}
void* engine_main() { return nullptr; }
void* engine_current() { return nullptr; }
void engine_make_main_current() {}
void engine_forget_main() {}
void* engine_clone() { return nullptr; }
void engine_destroy_clone(void*) {}
int engine_enter() { return 0; }
void engine_leave(int) {}
engine_result engine_call(const char*, int, char* text, size_t cap, engine_defsv*)
{
    if (text && cap) text[0] = 0;
    return engine_result{};
}
int engine_sub_exists(const char*) { return 0; }
void engine_set_int(const char*, int64_t, int) {}
void engine_set_str(const char*, const char*, int) {}
void engine_set_bytes(const char*, const void*, size_t, int) {}
engine_value engine_get(const char*, char* text, size_t cap)
{
    if (text && cap) text[0] = 0;
    return engine_value{};
}
void engine_array_clear(const char*) {}
void engine_array_undef(const char*) {}
int engine_array_exists(const char*) { return 0; }
void engine_array_readonly(const char*, int) {}
void engine_array_push_str(const char*, const char*, int) {}
void engine_array_push_ref(const char*, engine_obj, int) {}
int64_t engine_array_len(const char*) { return -1; }
engine_value engine_array_get(const char*, int64_t, char* text, size_t cap)
{
    if (text && cap) text[0] = 0;
    return engine_value{};
}
engine_obj engine_array_get_hash(const char*, int64_t) { return nullptr; }
void engine_hash_clear(const char*) {}
void engine_hash_store_int(const char*, const char*, int64_t, int) {}
void engine_hash_store_str(const char*, const char*, const char*, int) {}
void engine_hash_store_ref(const char*, const char*, engine_obj, int) {}
engine_obj engine_new_hash() { return nullptr; }
engine_obj engine_new_array() { return nullptr; }
void engine_obj_store_int(engine_obj, const char*, int64_t, int) {}
void engine_obj_store_str(engine_obj, const char*, const char*, int) {}
void engine_obj_push_str(engine_obj, const char*, int) {}
engine_value engine_obj_get(engine_obj, const char*, char* text, size_t cap)
{
    if (text && cap) text[0] = 0;
    return engine_value{};
}
