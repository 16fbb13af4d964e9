// File requests answered by external request processors through SRIF
// files: the SRIF file describing a request and its remote, the processor
// run (an exec rule whose command holds *S), and the response list of
// files that joins the session's send queue.
#pragma once
#include <string>
#include "exec/exec.h"

struct config;
struct queue_item;

enum {
    // Files one response list may add to the queue; the rest is ignored.
    RESPONSE_FILES_MAX = 1000,
    // Lines of a response list that are looked at.
    RESPONSE_LINES_MAX = 20000,
};

// Runs the exec rules whose masks match the received path. In the receipt
// pass (within the session) the plain commands run or are delayed; at the
// end of the batch the request processors run and their answers are
// appended to q. Returns the queue.
queue_item* srif_fill(receipt_action** actions, queue_item* q, const char* path,
                      const exec_remote& r, bool receipt_pass, config* cfg);

// The SRIF and response paths of address: its outbound base path plus
// ".srf" and ".rsp". False when the base path is empty or too long.
bool mksrifpaths(const ftn_addr* a, std::string& srif, std::string& rsp, const config* cfg);

// Writes (or truncates) the SRIF file; false when it cannot be written.
bool write_srif(const char* srif_path, const exec_remote& r, const char* request_path,
                const char* rsp_path);

// Appends the files named in the response list to q for address.
queue_item* parse_response(queue_item* q, const char* rsp_path, const ftn_addr* a, config* cfg);
