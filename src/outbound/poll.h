// Polls (empty flow files that make a node callable although nothing else
// waits for it) and the console listing of the node marks that the last
// marking scan left.
#pragma once
#include <cstdio>

#include "ftn/addr.h"

struct config;

// Makes sure the node's poll of the flavour exists: base path plus ".?lo",
// the flavour's letter in lower case when it is a flow-file letter, else
// ".flo". 1 when the file exists afterwards, 0 otherwise (logged, except a
// file that another process created meanwhile).
int create_poll(const ftn_addr* a, char flavour, config* cfg);

// An immediate poll for an address text given on the command line; a node
// the node list does not know is added with the host list "*". 0 when the
// text is not an address.
int poll_node(const char* text, config* cfg);

// One line per node with a mail or files flavour or a busy mark, in
// node-list order, straight to the stream (not through the log).
void print_node_marks(std::FILE* stream, config* cfg);
