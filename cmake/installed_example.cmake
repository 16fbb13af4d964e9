# norvd_installed_example(in out docdir): the example configuration with the
# paths of the installed layout in place of the tree's relative ones:
# /etc/norvd for configuration, /var/spool/norvd for the mail trees,
# /var/log/norvd for logs, /run/norvd for the pid file. Only keyword lines
# (also the commented-out ones) change; comments keep their words.
function(norvd_installed_example in out docdir)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${in})
  file(STRINGS ${in} lines)
  set(text "")
  set(map
    "examples/run/norvd.log=/var/log/norvd/norvd.log"
    "examples/run/norvd.binlog=/var/log/norvd/norvd.binlog"
    "examples/run/in.hist=/var/log/norvd/in.hist"
    "examples/run/out.hist=/var/log/norvd/out.hist"
    "examples/run/norvd.pid=/run/norvd/norvd.pid"
    "examples/run/outbound=/var/spool/norvd/outbound"
    "examples/run/insecure=/var/spool/norvd/insecure"
    "examples/run/in=/var/spool/norvd/inbound"
    "examples/run/temp=/var/spool/norvd/temp"
    "examples/run/boxes=/var/spool/norvd/boxes"
    "examples/run/brake=/var/spool/norvd/brake"
    "examples/run/toss.now=/var/spool/norvd/toss.now"
    "examples/run/freq=/var/spool/norvd/freq"
    "examples/run/status=/run/norvd/status"
    "examples/passwords=/etc/norvd/passwords"
    "examples/nodes.conf=/etc/norvd/nodes.conf"
    "examples/norvd-freq.conf=/etc/norvd/norvd-freq.conf"
    "examples/hooks.pl=${docdir}/hooks.pl")
  foreach(line IN LISTS lines)
    if(line MATCHES "^#?[a-z][-a-z]* ")
      foreach(pair IN LISTS map)
        string(FIND "${pair}" "=" eq)
        string(SUBSTRING "${pair}" 0 ${eq} from)
        math(EXPR to_at "${eq} + 1")
        string(SUBSTRING "${pair}" ${to_at} -1 to)
        string(REGEX REPLACE "(^|[ \"])${from}([ \"/]|$)" "\\1${to}\\2" line "${line}")
      endforeach()
    endif()
    string(APPEND text "${line}\n")
  endforeach()
  file(WRITE ${out}.tmp "${text}")
  configure_file(${out}.tmp ${out} COPYONLY)
endfunction()
