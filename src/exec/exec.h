// Reacting to received files: the `flag` and `exec` rules, the macros of a
// command template, the delayed actions of a session, and the command
// runner that starts programs through the system's command interpreter.
// Remote-derived text reaches a command line only through the checks here:
// a received path or host name with any character outside a small safe set
// never becomes part of a command.
#pragma once
#include <string>
#include "ftn/addr.h"

struct config;

// One delayed action of a session: kind 'f' creates the flag file text,
// 'e' runs the command text. Newest first.
struct receipt_action {
    receipt_action* next = nullptr;
    char kind = 0;
    std::string text;
};

enum {
    // Delayed actions one session may collect; more are logged and dropped.
    RECEIPT_ACTIONS_MAX = 1000,
    // Longest command an expansion may produce; a longer one is not run.
    EXEC_COMMAND_MAX = 32768,
};

// What the macros know about the remote of a session.
struct exec_remote {
    const ftn_addr* addrs = nullptr; // accepted for the session, in order
    int count = 0;
    bool is_protected = false;       // a password-protected session
    bool listed = false;             // a presented address is a known node
    const char* host = nullptr;      // the peer's host text, or null
    const char* peer_ip = nullptr;   // its address text (IPv4 or IPv6), or null
    const char* sysop = nullptr;     // the sysop name the remote sent, or null
};

// Flag and exec rules for a file just stored at path: matching flag rules
// create their flag now ("!") or add it to *actions; true when at least one
// exec rule matched (the commands themselves are run by srif_fill).
bool check_flag_exec(receipt_action** actions, const char* path, const config* cfg);

// Puts (kind, text) at the front unless the same pair is there already.
receipt_action* add_receipt_action(receipt_action* list, char kind, const char* text);
// Creates the flags and runs the commands of list from the front, and
// frees it.
void run_receipt_actions(receipt_action* list);
// Frees the list without carrying anything out.
void free_receipt_actions(receipt_action* list);

// Whether text is safe on a command line: not empty, and only ASCII
// letters, digits and ".-_:/@".
bool exec_text_safe(const char* text);
// The host text for *H and the SRIF CallerID: host when it is safe (and
// does not start with '-'), else the peer's dotted address, else "-".
std::string exec_host_text(const exec_remote& r);

// A template with its macros expanded. name_used: the command depends on
// the received path (*F, or *N when the short form is not to be had).
struct exec_expansion {
    std::string text;
    bool path_safe = true;
    bool name_used = false;
};
// srif_path, when not null, is what *S stands for; otherwise *S is left.
exec_expansion exec_expand(const char* tmpl, const char* path, const exec_remote& r,
                           const char* srif_path = nullptr);

// Expands tmpl for the received path and runs it now or adds it to list
// as a delayed command; nothing at all when the path is unsafe and the
// command uses it. Returns the list.
receipt_action* run_exec_command(receipt_action* list, const char* tmpl, const char* path,
                                 const exec_remote& r, bool run_now,
                                 const char* srif_path = nullptr);

// Runs a command line through the command interpreter and waits for it;
// a leading "@" starts it detached instead, "@@" also without console
// output. The command's exit code, or -1 for a detached command or any
// failure.
int run_command(const char* command);
