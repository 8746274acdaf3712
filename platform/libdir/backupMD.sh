#!/bin/sh
# Stand-in for the MD configuration backup (no MD here): records its
# arguments, one per line, in $CFG_STANDIN_RECORD (when set) and prints the
# recorded configuration $CFG_STANDIN_CONFIG (else cfg.recorded beside this
# script; none: nothing).
here=$(dirname "$0")
if [ -n "$CFG_STANDIN_RECORD" ]; then
    printf '%s\n' "$(basename "$0")" "$@" > "$CFG_STANDIN_RECORD"
fi
config=${CFG_STANDIN_CONFIG:-$here/cfg.recorded}
[ -r "$config" ] && cat "$config"
exit 0
