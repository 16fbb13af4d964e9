# Records how it was called: appends one line to the file named first, the
# other arguments each in brackets. Also notes in FILE.fds how many open
# files it looked at and every socket among them (there must be none).
out=$1
shift
line=""
for a in "$@"; do line="$line[$a]"; done
printf '%s\n' "$line" >> "$out"
n=0
for f in /proc/$$/fd/*; do
    n=$((n + 1))
    case "$(readlink "$f")" in
    socket:*) echo "socket $f" >> "$out.fds" ;;
    esac
done
echo "checked $n" >> "$out.fds"
