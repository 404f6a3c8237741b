# Sourced by the fixtures' start and stop scripts: processes recorded by number and start time.
# A process is ours only while its number, its start time (and its group) all match: a number
# alone may have gone to another program since. Only the recorded numbers are looked at, never
# the whole of /proc.

# proc_stat PID: sets proc_state, proc_pgrp and proc_start from /proc/PID/stat; false when gone.
proc_stat() {
    proc_line=
    { read -r proc_line <"/proc/$1/stat"; } 2>/dev/null || return 1
    # The command name may hold spaces and parentheses: the fields follow its last ") ".
    set -- ${proc_line##*) }
    proc_state=$1 proc_pgrp=$3 proc_start=${20}
}

# proc_ours PID START [GROUP]: the recorded process still runs (in that group).
proc_ours() {
    proc_stat "$1" && [ "$proc_start" = "$2" ] && [ "${3:-$proc_pgrp}" = "$proc_pgrp" ] &&
        [ "$proc_state" != Z ]
}

# proc_record FOLDER PID NAME: appends "PID STARTTIME NAME" to FOLDER/procs.
proc_record() {
    proc_stat "$2" && echo "$2 $proc_start $3" >>"$1/procs"
}
