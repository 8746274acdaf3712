#!/bin/sh
# Stand-in for the MD and LVM configuration scripts (no MD or LVM here),
# installed under each script's name (backupMD.sh, backupLVM.sh,
# restoreMD.sh, restoreMDnowait.sh, restoreLVM.sh are links to it).
#
# Every run records its name and arguments, one per line, in
# $CFG_STANDIN_RECORD (when set).  A backup script prints the recorded
# configuration $CFG_STANDIN_CONFIG (else cfg.recorded beside it; none:
# nothing) and exits 0.  A restore script records the configuration file it
# was given in $CFG_STANDIN_RECORD.input, prints the lines of
# $CFG_STANDIN_OUTPUT (progress "Percent done: N", "!" and ">" lines; a
# line "sleep N" pauses) and exits with $CFG_STANDIN_EXIT (0).
name=$(basename "$0")
if [ -n "$CFG_STANDIN_RECORD" ]; then
    printf '%s\n' "$name" "$@" > "$CFG_STANDIN_RECORD"
fi
case "$name" in
backup*)
    config=${CFG_STANDIN_CONFIG:-$(dirname "$0")/cfg.recorded}
    [ -r "$config" ] && cat "$config"
    exit 0 ;;
esac
[ -n "$CFG_STANDIN_RECORD" ] && cat "$1" > "$CFG_STANDIN_RECORD.input"
if [ -n "$CFG_STANDIN_OUTPUT" ] && [ -r "$CFG_STANDIN_OUTPUT" ]; then
    while IFS= read -r line; do
        case "$line" in
        "sleep "*) sleep "${line#sleep }" ;;
        *) printf '%s\n' "$line" ;;
        esac
    done < "$CFG_STANDIN_OUTPUT"
fi
exit "${CFG_STANDIN_EXIT:-0}"
