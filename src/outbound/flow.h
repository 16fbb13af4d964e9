// Flow files and what is done with them once a file has gone: reading the
// lines that still have work, translating their paths by the ftrans pairs,
// marking lines done (spool removal), and the ND link status file.
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

struct config;
struct ftn_addr;

// A flow-file line holds at most 259 characters; longer ones are read in
// pieces.
constexpr int FLOW_LINE_SIZE = 260;
// The next line (or piece) into line (FLOW_LINE_SIZE bytes), trailing
// white space stripped; 0 at the end of the file.
int read_flow_piece(char* line, FILE* stream);

// The next line of a flow file that still has work: its path (path holds
// PATH_BUF bytes) and its action ('d' for "^", 't' for "#", 0).
// 0 at the end of the file.
int read_flow_line(char* path, char* action, FILE* stream);
// The same, with the offset at which the line starts in *line_start.
int read_flow_line_at(char* path, char* action, int64_t* line_start, FILE* stream);

// The path with every ftrans pair applied; nullopt without ftrans pairs.
// An empty text when the translation would be longer than a path may be
// (after the "path too long" line): no file is used under it.
std::optional<std::string> map_path(const char* path, const config* cfg);

// A flow file the caller is reading through at the same time: its lines
// are marked through this stream, whose position is kept.
struct open_flow {
    FILE* stream = nullptr;
    const char* path = "";
};

// Marks the file's lines of the flow file done (deleting a flow file
// with nothing left), then applies action to the file: 'd' deletes it,
// 't' truncates it, 's' leaves it to the caller, whose *kill_later then
// names it. file_path may be null (only the flow file is looked at). 0
// when the flow file cannot be opened (nothing is applied then), else 1.
int remove_from_spool(const open_flow* own, const char* flow_path, const char* file_path,
                      char action, std::string* kill_later, config* cfg);

// remove_from_spool for a file whose flow-file line was handed out at
// line_start (read_flow_line_at): that line alone is marked, whatever the
// flow file's length, when it still names the file (else every line
// naming it, as remove_from_spool does). The rest of the flow file is not
// read: whether it has work left, and goes, is asked by remove_from_spool
// without a file.
int remove_from_spool_at(const open_flow* own, const char* flow_path, const char* file_path,
                         int64_t line_start, char action, std::string* kill_later, config* cfg);

// Writes status into the link status file of a, or removes that file when
// status is empty. 1 on success (also when there was nothing to remove).
int ND_set_status(const char* status, const ftn_addr* a, config* cfg);
