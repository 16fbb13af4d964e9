# A request processor that answers with a prepared response list (the file
# named second) whatever was asked, and then fails.
rsp=$(sed -n 's/^ResponseList //p' "$1")
cp "$2" "$rsp"
exit 3
