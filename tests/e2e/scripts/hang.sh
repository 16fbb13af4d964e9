# Never ends: writes its process id to the file named first, notes its
# open sockets as record.sh does, then sleeps for good.
n=0
for f in /proc/$$/fd/*; do
    n=$((n + 1))
    case "$(readlink "$f")" in
    socket:*) echo "socket $f" >> "$1.fds" ;;
    esac
done
echo "checked $n" >> "$1.fds"
echo $$ > "$1.tmp"
mv "$1.tmp" "$1"
exec sleep 100000
