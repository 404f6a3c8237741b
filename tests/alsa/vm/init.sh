#!/bin/busybox sh
# The virtual machine's first process: loads the drivers for the shared folders, lays a
# writable tmpfs over the host's read-only root, and runs the command server in it.
/bin/busybox --install -s /bin
export PATH=/bin TERM=dumb
mount -t devtmpfs dev /dev
mount -t proc proc /proc
mount -t sysfs sys /sys
# The host's watchdog waits for this line: without it in time, the boot hung and is repeated.
echo "quorel-vm: booted"

fail() {
    echo "quorel-vm: failed: $*"
    reboot -f
}

for m in $(cat /modules.order); do
    insmod "/lib/modules/$m.ko" || fail "insmod $m"
done
mkdir -p /lower /rw /newroot
opts=trans=virtio,version=9p2000.L,msize=512000
mount -t 9p -o "$opts,ro,cache=loose" hostroot /lower || fail "mount of the host's root"
mount -t tmpfs -o mode=0755 rw /rw
mkdir -p /rw/upper /rw/work
mount -t overlay overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work /newroot ||
    fail "overlay over the host's root"
r=/newroot
mount -t proc proc $r/proc
mount -t sysfs sys $r/sys
mount -t devtmpfs dev $r/dev
mkdir -p $r/dev/pts $r/dev/shm
mount -t devpts -o newinstance,ptmxmode=0666 devpts $r/dev/pts
mount -t tmpfs -o mode=1777 shm $r/dev/shm
mount -t tmpfs -o mode=0755 run $r/run
mkdir -p $r/run/alsavm
mount -t 9p -o "$opts" cmd $r/run/alsavm || fail "mount of the command folder"
# The one host folder whose writes are kept (renders for a person to look at).
if [ -f $r/run/alsavm/writable ]; then
    w=$(cat $r/run/alsavm/writable)
    mkdir -p "$r$w"
    mount -t 9p -o "$opts" out "$r$w" || fail "mount of $w"
fi
[ -f $r/run/alsavm/clock ] && date -s "@$(cat $r/run/alsavm/clock)" >/dev/null
chroot $r /bin/sh /run/alsavm/server.sh /run/alsavm
echo "quorel-vm: server ended ($?)"
reboot -f
