# A small file-request processor. Reads the SRIF file named first and
# answers every requested name that exists in the directory named second:
# names beginning with "del" are to be deleted once sent, names beginning
# with "kill" at the end of the session, the rest are kept. A copy of the
# SRIF file is left as srif.seen in the parent of that directory.
srif=$1
files=$(cd "$2" && pwd)
req=$(sed -n 's/^RequestList //p' "$srif")
rsp=$(sed -n 's/^ResponseList //p' "$srif")
cp "$srif" "$files/../srif.seen"
: > "$rsp"
tr -d '\r' < "$req" | while IFS= read -r name; do
    [ -f "$files/$name" ] || continue
    case "$name" in
    del*) p='=' ;;
    kill*) p='-' ;;
    *) p='+' ;;
    esac
    echo "$p$files/$name" >> "$rsp"
done
