// The flag and exec rules on a received file, and a session's delayed
// actions: kept newest first, each (kind, text) once, so two packets that
// ask for the same flag raise it once.
#include "exec/exec.h"

#include "config/config.h"
#include "log/log.h"
#include "util/files.h"
#include "platform/mask.h"

bool check_flag_exec(receipt_action** actions, const char* path, const config* cfg)
{
    bool exec_matched = false;
    for (const flag_exec_rule& r : cfg->flag_exec_rules) {
        if (!mask_match(r.mask.c_str(), path, true)) continue;
        const char* delayed = r.immediate ? "" : "delayed ";
        if (r.flag_path) {
            Log(4, "got %s, %screating %s", r.mask.c_str(), delayed, r.flag_path->c_str());
            // An existing flag is left alone: it is a signal, not a record.
            if (r.immediate)
                create_new_file(r.flag_path->c_str());
            else
                *actions = add_receipt_action(*actions, 'f', r.flag_path->c_str());
        } else if (r.command) {
            Log(4, "got %s, %sstarting %s", r.mask.c_str(), delayed, r.command->c_str());
            exec_matched = true;
        }
    }
    return exec_matched;
}

receipt_action* add_receipt_action(receipt_action* list, char kind, const char* text)
{
    int n = 0;
    for (receipt_action* a = list; a; a = a->next, n++)
        if (a->kind == kind && a->text == text) return list;
    // A remote sending thousands of files must not make the session end
    // in thousands of commands.
    if (n >= RECEIPT_ACTIONS_MAX) {
        Log(1, "too many delayed actions, `%s' dropped", text);
        return list;
    }
    receipt_action* a = new receipt_action;
    a->kind = kind;
    a->text = text;
    a->next = list;
    return a;
}

void run_receipt_actions(receipt_action* list)
{
    while (list) {
        receipt_action* next = list->next;
        if (list->kind == 'e') {
            Log(4, "Running %s", list->text.c_str());
            run_command(list->text.c_str());
        } else {
            Log(4, "Creating %s", list->text.c_str());
            create_new_file(list->text.c_str());
        }
        delete list;
        list = next;
    }
}

void free_receipt_actions(receipt_action* list)
{
    while (list) {
        receipt_action* next = list->next;
        delete list;
        list = next;
    }
}
