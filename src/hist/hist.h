// Reading the daemon's binary session log and history files back: the
// records decoded, printed as text or CSV, and summed up per link. The
// layouts are those the session writes (little-endian, fixed sizes).
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

enum { HIST_BINLOG_SIZE = 28, HIST_HISTORY_SIZE = 116 };

// One record of either kind. Times are local wall-clock seconds counted as
// if they were UTC, as stored.
struct hist_record {
    enum kind_t { BINLOG, HISTORY } kind = BINLOG;
    bool incoming = false;     // history: which file; binlog: status 2
    bool outgoing = false;     // binlog: status 1; history: the outgoing file
    bool failed = false;       // binlog status 3 (the direction is then unknown)
    bool no_address = false;   // binlog status 0
    unsigned zone = 0, net = 0, node = 0, point = 0;
    std::string domain;        // history only
    uint32_t start = 0;
    uint32_t length = 0;       // seconds; history: end - start
    uint32_t bytes_rcvd = 0, bytes_sent = 0;
    int files_rcvd = -1, files_sent = -1;   // -1: not recorded (history)
    std::string sysname, location;          // history only, as stored
};

// Decoders of one record's bytes.
hist_record hist_decode_binlog(const unsigned char b[HIST_BINLOG_SIZE]);
hist_record hist_decode_history(const unsigned char b[HIST_HISTORY_SIZE], bool outgoing);

// Reads every whole record of a file; false with the reason when it cannot
// be read. *trailing gets the bytes of an incomplete last record.
bool hist_read_file(const char* path, hist_record::kind_t kind, bool outgoing,
                    std::vector<hist_record>* out, size_t* trailing, std::string* why);

// "zone:net/node.point[@domain]".
std::string hist_address(const hist_record& r);
// "YYYY-MM-DD HH:MM:SS" of stored seconds.
std::string hist_time(uint32_t t);

// One line per record; text or CSV (the CSV header first when asked).
std::string hist_text_line(const hist_record& r);
std::string hist_csv_header();
std::string hist_csv_line(const hist_record& r);

// The per-link summary: sessions (and failed ones), files and bytes.
struct hist_link {
    int sessions = 0, failed = 0;
    int64_t files_rcvd = 0, files_sent = 0;   // counted from binary log records only
    int64_t bytes_rcvd = 0, bytes_sent = 0;
    bool files_known = false;
};
std::map<std::string, hist_link> hist_summary(const std::vector<hist_record>& records);
std::string hist_summary_text(const std::map<std::string, hist_link>& links);
std::string hist_summary_csv(const std::map<std::string, hist_link>& links);
