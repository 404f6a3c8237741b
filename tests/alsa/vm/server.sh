#!/bin/sh
# The command server inside the virtual machine (run on the host's own root, chrooted):
# loads the sequencer drivers, then runs each command the host drops into the shared folder,
# one at a time, and hands back its output and exit status.
#   DIR/ID.timeout  seconds the command may run
#   DIR/ID.cmd      a shell script (renamed into place once whole)
#   DIR/ID.out      what it printed, written while it runs
#   DIR/ID.status   its exit status, renamed into place once it ended (124: timed out)
#   DIR/ID.cancel   the host gave up on it: end it now
#   DIR/stop        end the server (the machine then powers off)
set -u
dir=$1
export TERM=dumb PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# A kernel unpacked rather than installed keeps its modules apart.
moddir=$(cat "$dir/modules")
if [ "$moddir" != "/lib/modules/$(uname -r)" ]; then
    mkdir -p "/lib/modules/$(uname -r)"
    mount --bind "$moddir" "/lib/modules/$(uname -r)"
fi
modprobe -a snd-seq snd-seq-dummy snd-virmidi >"$dir/modprobe.log" 2>&1 || {
    echo "quorel-vm: failed: modprobe" >/dev/console
    cat "$dir/modprobe.log" >/dev/console
    exit 1
}
i=0
while [ ! -e /dev/snd/seq ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
mkdir -p -m 0700 /run/user/0
touch "$dir/ready"
echo "quorel-vm: ready" >/dev/console

# Nobody left to stop us (the host's watcher died with it): power off after a long silence.
idle_limit=${QUOREL_VM_IDLE:-900}
last=$(date +%s)
while [ ! -e "$dir/stop" ]; do
    ran=
    for f in "$dir"/*.cmd; do
        [ -e "$f" ] || continue
        ran=1
        id=${f%.cmd}
        mv "$f" "$id.sh"
        t=$(cat "$id.timeout" 2>/dev/null || echo 300)
        timeout -k 5 "$t" /bin/sh "$id.sh" </dev/null >"$id.out" 2>&1 &
        pid=$!
        while kill -0 $pid 2>/dev/null; do
            [ -e "$id.cancel" ] && kill -TERM $pid 2>/dev/null
            sleep 0.05
        done
        wait $pid
        echo $? >"$id.tmp"
        mv "$id.tmp" "$id.status"
    done
    if [ -n "$ran" ]; then
        last=$(date +%s)
    else
        [ $(($(date +%s) - last)) -gt "$idle_limit" ] && break
        sleep 0.05
    fi
done
rm -f "$dir/ready"
