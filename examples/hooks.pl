# A sample hook script for norvd (perl-hooks). Every hook is optional; a
# hook the script does not define costs nothing. The values the daemon
# publishes are read-only unless said otherwise below.
#
# Package variables at every hook: the constants $SECURE $NONSECURE
# $WE_NONSECURE $REMOTE_NONSECURE $OK $FAILED $BAD_CALL $BAD_MERR $BAD_MBSY
# $BAD_IO $BAD_TIMEOUT $BAD_AKA $BAD_AUTH, and the configuration: %config,
# %domain, @addr, @ftrans, @overwrite, @skip, %share, %node.
# Functions: Log([level,] text), aeq(pattern, addr...), arm(\@list,
# pattern...), msg_send(type, text).
# Each session runs in its own copy of this interpreter: what a hook
# stores in a variable is seen by the later hooks of that session only.
use strict;
use warnings;

# Set here (or in on_start) to see the send queue as @queue in the
# transfer hooks, and to hand back a changed @queue.
our $want_queue = 0;
our $manage_queue = 0;

our ($addr, $error, $where, $call, $start, $host, $ip, $our_ip, $secure);
our ($sysname, $sysop, $location, $traf_mail, $traf_file, %opt, @he, @me);
our ($bytes_rcvd, $bytes_sent, $files_rcvd, $files_sent, $rc);
our ($name, $size, $time, $offs, $file, $tmpfile, $action, $lvl);
our (%config, @addr);

sub on_start { Log(4, "hooks loaded for $config{sysname} (@addr)") }

sub on_exit { Log(4, "hooks stopped") }

# $addr: the node about to be called. 0 cancels the call.
sub on_call { 1 }

# $addr, $error, $where ($BAD_CALL ...): a failed try against a called node.
sub on_error { 1 }

# $call, $start, $host, $ip, $our_ip, @he. Return a text to refuse the
# session with it; set @me to choose the addresses presented.
sub on_handshake { return '' }

# Adds $secure, $sysname, $sysop, $location, $traf_mail, $traf_file, %opt,
# @he, @me. Return a text to end the session with it.
sub after_handshake { return '' }

# $name, $size, $time, $offs of an announced file: 2 skips it
# destructively (the sender deletes it), 1 skips it for later.
sub before_recv { return 0 }

# $name, $size, $time, $tmpfile, and $file (writable) of a received file.
# Returning 1 with a changed $file stores it there; 1 with $file empty, or
# any other non-zero value, drops it.
# $name is the remote's text as it came off the wire, unchecked (it may
# read "move../../../x/escape.txt"): show it, never build a path from it.
# $file is the path the daemon checked and chose; paths come from it
# alone. This one files nodelist archives into a "nodelist" directory
# beside them, where there is one.
sub after_recv {
    my ($dir, $base) = $file =~ m{\A(.*)[/\\]([^/\\]+)\z} or return 0;
    return 0 unless $base =~ /\Anodelist\.[a-z]\d\d\z/i && -d "$dir/nodelist";
    Log(3, "filing $base into $dir/nodelist");
    $file = "$dir/nodelist/$base";
    return 1;
}

# $file, $size, $time, and $name (writable): the name offered. 1 keeps the
# file back; 0 sends it as $name. $file is the path being sent.
sub before_send { return 0 }

# $file, $name, $size, $time, $start, and $action (writable: 'd' delete,
# 't' truncate, '' keep), applied when the hook returns true.
sub after_sent { return 0 }

# Adds $bytes_rcvd, $bytes_sent, $files_rcvd, $files_sent and $rc (1 when
# the session ended well).
sub after_session { Log(4, "session with $he[0] done, rc=$rc") if @he }

# Every log line: $_ is the text and $lvl the level, both writable. Return
# 1 to write the (changed) line, 1 with an empty $_ to suppress it.
# sub on_log { s/secret/******/g; return 1 }

1;
