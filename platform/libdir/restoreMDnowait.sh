#!/bin/sh
# Stand-in for the MD configuration restore that does not wait (no MD here): records its name
# and arguments, one per line, in $CFG_STANDIN_RECORD and the configuration
# file it was given in $CFG_STANDIN_RECORD.input (when set), prints the
# lines of $CFG_STANDIN_OUTPUT (a file of progress, "!" and ">" lines,
# and "sleep N" lines that pause), and exits with $CFG_STANDIN_EXIT (0).
if [ -n "$CFG_STANDIN_RECORD" ]; then
    printf '%s\n' "$(basename "$0")" "$@" > "$CFG_STANDIN_RECORD"
    cat "$1" > "$CFG_STANDIN_RECORD.input"
fi
if [ -n "$CFG_STANDIN_OUTPUT" ] && [ -r "$CFG_STANDIN_OUTPUT" ]; then
    while IFS= read -r line; do
        case "$line" in
        "sleep "*) sleep "${line#sleep }" ;;
        *) printf '%s\n' "$line" ;;
        esac
    done < "$CFG_STANDIN_OUTPUT"
fi
exit "${CFG_STANDIN_EXIT:-0}"
