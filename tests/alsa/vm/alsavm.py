#!/usr/bin/env python3
"""A small virtual machine with the kernel's real ALSA sequencer, for the tests.

These machines (and CI) have no /dev/snd and may not load kernel modules, so the ALSA tests run
inside qemu: the distribution's kernel (the installed linux-image package, not the host's running
kernel), software emulation, the host's / shared read-only with a tmpfs laid over it, and the
modules snd-seq, snd-seq-dummy and snd-virmidi loaded. The same binaries run inside as outside.

  alsavm.py start STATE [--writable DIR]
                               boot one machine and wait until it takes commands; what the
                               commands write goes nowhere, except into DIR (the host's own)
  alsavm.py run STATE -- CMD   run CMD inside (same working directory and environment), print its
                               output, exit with its status; --gtest_list_tests runs on the host
  alsavm.py stop STATE         power the machine off
  alsavm.py exec STATE -- CMD  start, run, stop: one command by hand

STATE is a folder of the build (the kernel and initramfs made for the machine are cached there
and remade when the kernel changes). Exit status 77 means skipped: this machine cannot run the
virtual machine (no qemu, no kernel package, the boot failed), and the reason is printed. With
CI=true in the environment a machine that cannot boot fails instead: scripts/deps.sh installs
everything there, so a skip would hide a broken harness.

Environment: QUOREL_VM_TIMEOUT (seconds a command may run inside, default 240),
QUOREL_VM_BOOT_WATCHDOG (seconds a boot may go without printing, default 20), QUOREL_VM_SMP (2),
QUOREL_VM_MEMORY (1024, MiB), QUOREL_VM_KERNEL (the kernel version to use), QUOREL_VM_KERNELS (where
scripts/deps.sh unpacks kernel packages, default /opt/quorel-vm-kernel).
"""
import glob
import lzma
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time
import uuid

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
# What the initramfs loads before the host's root can be mounted (with their dependencies).
BOOT_MODULES = ["virtio_mmio", "9pnet_virtio", "9p", "overlay"]
SOUND_MODULES = ["snd-seq", "snd-seq-dummy", "snd-virmidi"]
# The host's graphical session, terminal and login do not exist inside.
ENV_DROP = re.compile(r"^(DISPLAY|WAYLAND_DISPLAY|XAUTHORITY|DBUS_SESSION_BUS_ADDRESS|XDG_RUNTIME_DIR|"
                      r"XDG_SESSION_\w*|SSH_\w*|TERM|TERMCAP|COLORTERM|TMUX\w*|STY|WINDOWID|"
                      r"LS_COLORS|OLDPWD|PWD|SHLVL|_)$")


def log(msg):
    print(f"alsa-vm: {msg}", flush=True)


def in_ci():
    return os.environ.get("CI", "").lower() == "true"


def env_int(name, default):
    try:
        return int(os.environ.get(name, default))
    except ValueError:
        return default


class Unavailable(Exception):
    """This machine cannot run the virtual machine."""


# --- what the machine is made of -------------------------------------------------------------

def find_kernel():
    """The newest kernel package whose modules include the sequencer drivers: installed (under
    /boot and /lib/modules) or unpacked by scripts/deps.sh (under QUOREL_VM_KERNELS). Returns the
    root it is under and its version."""
    wanted = os.environ.get("QUOREL_VM_KERNEL")
    unpacked = os.environ.get("QUOREL_VM_KERNELS", "/opt/quorel-vm-kernel")
    roots = ["/"] + sorted(glob.glob(os.path.join(unpacked, "*")))
    found = []
    for root in roots:
        for vmlinuz in glob.glob(os.path.join(root, "boot", "vmlinuz-*")):
            version = os.path.basename(vmlinuz)[len("vmlinuz-"):]
            if wanted and version != wanted:
                continue
            moddir = os.path.join(root, "lib", "modules", version)
            if os.path.exists(f"{moddir}/modules.dep") and os.path.exists(
                    f"{moddir}/kernel/sound/core/seq/snd-seq.ko"):
                found.append((os.stat(vmlinuz).st_mtime, root, version))
    if not found:
        raise Unavailable("no kernel package with ALSA sequencer modules under /boot and /lib/modules "
                          f"or {unpacked} (scripts/deps.sh unpacks one)")
    _, root, version = sorted(found)[-1]
    return os.path.abspath(root), version


def module_order(moddir, names):
    """Module files for names and everything they need, each after what it needs."""
    deps = {}
    with open(f"{moddir}/modules.dep") as f:
        for line in f:
            path, _, rest = line.partition(":")
            deps[path] = rest.split()
    by_name = {os.path.basename(p)[:-3].replace("-", "_"): p for p in deps}
    builtin = set()
    if os.path.exists(f"{moddir}/modules.builtin"):
        with open(f"{moddir}/modules.builtin") as f:
            builtin = {os.path.basename(l.strip())[:-3].replace("-", "_") for l in f}
    order = []

    def visit(path):
        if path in order:
            return
        for d in deps.get(path, []):
            visit(d)
        order.append(path)

    for n in names:
        key = n.replace("-", "_")
        if key in builtin:
            continue
        if key not in by_name:
            raise Unavailable(f"{moddir} has no module {n}")
        visit(by_name[key])
    return [f"{moddir}/{p}" for p in order]


def extract_elf(vmlinuz, dest):
    """The uncompressed kernel out of a compressed one: qemu's microvm boots it straight, and
    unpacking under software emulation would cost seconds on every boot."""
    with open(vmlinuz, "rb") as f:
        data = f.read()
    start = 0
    while True:
        start = data.find(b"\xfd7zXZ\x00", start)
        if start < 0:
            raise Unavailable(f"{vmlinuz} holds no xz-compressed kernel")
        try:
            elf = lzma.LZMADecompressor(lzma.FORMAT_XZ).decompress(data[start:])
        except lzma.LZMAError:
            start += 1
            continue
        if elf[:4] == b"\x7fELF":
            break
        start += 1
    tmp = dest + ".tmp"
    with open(tmp, "wb") as f:
        f.write(elf)
    os.replace(tmp, dest)


def cpio_newc(entries, dest):
    """Writes a newc cpio archive: entries of (name, mode, data or None, rdev major, minor)."""
    out = bytearray()

    def pad():
        out.extend(b"\0" * (-len(out) % 4))

    for ino, (name, mode, data, major, minor) in enumerate(entries + [("TRAILER!!!", 0, None, 0, 0)], 1):
        body = data or b""
        fields = [ino, mode, 0, 0, 1, 0, len(body), 0, 0, major, minor, len(name) + 1, 0]
        out.extend(b"070701" + b"".join(b"%08X" % v for v in fields))
        out.extend(name.encode() + b"\0")
        pad()
        out.extend(body)
        pad()
    tmp = dest + ".tmp"
    with open(tmp, "wb") as f:
        f.write(out)
    os.replace(tmp, dest)


def has_interpreter(elf):
    """Whether an ELF program needs a dynamic loader (a PT_INTERP program header)."""
    if elf[:4] != b"\x7fELF" or elf[4] != 2:
        return True
    phoff = int.from_bytes(elf[0x20:0x28], "little")
    size = int.from_bytes(elf[0x36:0x38], "little")
    count = int.from_bytes(elf[0x38:0x3A], "little")
    return any(int.from_bytes(elf[phoff + i * size:phoff + i * size + 4], "little") == 3
               for i in range(count))


def make_initramfs(moddir, dest):
    busybox = shutil.which("busybox", path="/bin:/usr/bin:/sbin:/usr/sbin")
    if not busybox:
        raise Unavailable("no busybox (scripts/deps.sh installs busybox-static)")
    with open(busybox, "rb") as f:
        bb = f.read()
    # A dynamically linked busybox would find no libraries before the host's root is mounted.
    if has_interpreter(bb):
        raise Unavailable(f"{busybox} is not statically linked (install busybox-static)")
    modules = module_order(moddir, BOOT_MODULES)
    entries = [(d, 0o40755, None, 0, 0) for d in ("bin", "dev", "proc", "sys", "lib", "lib/modules")]
    entries.append(("dev/console", 0o20600, None, 5, 1))
    with open(os.path.join(HERE, "init.sh"), "rb") as f:
        entries.append(("init", 0o100755, f.read(), 0, 0))
    entries.append(("bin/busybox", 0o100755, bb, 0, 0))
    names = []
    for m in modules:
        name = os.path.basename(m)[:-3]
        names.append(name)
        with open(m, "rb") as f:
            entries.append((f"lib/modules/{name}.ko", 0o100644, f.read(), 0, 0))
    entries.append(("modules.order", 0o100644, ("\n".join(names) + "\n").encode(), 0, 0))
    cpio_newc(entries, dest)


def prepare(state):
    """The kernel and initramfs for the machine, made once per kernel and harness."""
    if not shutil.which("qemu-system-x86_64"):
        raise Unavailable("no qemu-system-x86_64 (scripts/deps.sh installs qemu-system-x86)")
    root, version = find_kernel()
    vmlinuz = os.path.join(root, "boot", f"vmlinuz-{version}")
    moddir = os.path.join(root, "lib", "modules", version)
    cache = os.path.join(state, "cache")
    os.makedirs(cache, exist_ok=True)
    st = os.stat(vmlinuz)
    init_st = os.stat(os.path.join(HERE, "init.sh"))
    me_st = os.stat(os.path.abspath(__file__))
    key = f"{vmlinuz} {st.st_size} {st.st_mtime_ns} {init_st.st_mtime_ns} {me_st.st_mtime_ns}\n"
    stamp = os.path.join(cache, "stamp")
    kernel = os.path.join(cache, "vmlinux")
    initrd = os.path.join(cache, "initramfs.cpio")
    if not (os.path.exists(stamp) and open(stamp).read() == key and os.path.exists(kernel)
            and os.path.exists(initrd)):
        t = time.monotonic()
        extract_elf(vmlinuz, kernel)
        make_initramfs(moddir, initrd)
        with open(stamp, "w") as f:
            f.write(key)
        log(f"made the kernel and initramfs for {version} in {time.monotonic() - t:.1f} s")
    return moddir, kernel, initrd


# --- the running machine ---------------------------------------------------------------------

def paths(state):
    return {
        "share": os.path.join(state, "share"),
        "status": os.path.join(state, "status"),
        "pid": os.path.join(state, "qemu.pid"),
        "console": os.path.join(state, "console.log"),
        "qemulog": os.path.join(state, "qemu.log"),
    }


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A child of ours that ended but was not reaped yet.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except OSError:
        return False


def read_pid(state):
    try:
        with open(paths(state)["pid"]) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def kill_vm(state):
    pid = read_pid(state)
    if pid and alive(pid) and is_our_qemu(pid, state):
        os.kill(pid, signal.SIGKILL)
        for _ in range(50):
            if not alive(pid):
                break
            time.sleep(0.05)
    try:
        os.unlink(paths(state)["pid"])
    except FileNotFoundError:
        pass


def is_our_qemu(pid, state):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmd = f.read().decode(errors="replace")
    except OSError:
        return False
    return "qemu-system" in cmd and paths(state)["share"] in cmd


def set_status(state, text):
    p = paths(state)["status"]
    with open(p + ".tmp", "w") as f:
        f.write(text + "\n")
    os.replace(p + ".tmp", p)


def get_status(state):
    try:
        with open(paths(state)["status"]) as f:
            return f.read().strip()
    except OSError:
        return "not started (the alsa_vm_start fixture did not run)"


def console_tail(state, n=15):
    try:
        with open(paths(state)["console"], errors="replace") as f:
            lines = f.read().replace("\r", "").splitlines()
        return "\n".join(lines[-n:])
    except OSError:
        return ""


def host_tsc_khz():
    """The host's time-stamp counter rate, which the guest's counter runs at under emulation.

    The guest kernel calibrates its counter against the emulated timer chip; on a busy host that
    calibration fails and the boot hangs. Told the rate, it skips the calibration."""
    try:
        import ctypes
        import mmap
        # rdtsc; shl rdx, 32; or rax, rdx; ret
        code = b"\x0f\x31\x48\xc1\xe2\x20\x48\x09\xd0\xc3"
        buf = mmap.mmap(-1, mmap.PAGESIZE, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
        buf.write(code)
        addr = ctypes.addressof(ctypes.c_char.from_buffer(buf))
        rdtsc = ctypes.CFUNCTYPE(ctypes.c_uint64)(addr)
        t0, c0 = time.monotonic_ns(), rdtsc()
        time.sleep(0.2)
        t1, c1 = time.monotonic_ns(), rdtsc()
        khz = (c1 - c0) * 1_000_000 // (t1 - t0)
        del rdtsc, addr
        if khz > 100_000:
            return khz
    except (OSError, ValueError, AttributeError, TypeError):
        pass
    try:
        with open("/proc/cpuinfo") as f:
            mhz = re.search(r"^cpu MHz\s*:\s*([0-9.]+)", f.read(), re.M)
        if mhz:
            return int(float(mhz.group(1)) * 1000)
    except OSError:
        pass
    return None


def qemu_command(state, kernel, initrd, writable=None):
    p = paths(state)
    smp = env_int("QUOREL_VM_SMP", 2)
    mem = env_int("QUOREL_VM_MEMORY", 1024)
    append = "console=ttyS0 rdinit=/init panic=-1 TERM=dumb"
    khz = host_tsc_khz()
    if khz:
        append += f" tsc_early_khz={khz} tsc=reliable"
    return [
        "qemu-system-x86_64", "-accel", "tcg", "-M", "microvm,x-option-roms=off,rtc=on",
        "-smp", str(smp), "-m", str(mem), "-nodefaults", "-no-user-config", "-nographic",
        "-no-reboot", "-serial", f"file:{p['console']}",
        "-kernel", kernel, "-initrd", initrd, "-append", append,
        "-fsdev", "local,id=root,path=/,security_model=none,readonly=on,multidevs=remap",
        "-device", "virtio-9p-device,fsdev=root,mount_tag=hostroot",
        "-fsdev", f"local,id=cmd,path={p['share']},security_model=none,multidevs=remap",
        "-device", "virtio-9p-device,fsdev=cmd,mount_tag=cmd",
    ] + ([
        "-fsdev", f"local,id=out,path={writable},security_model=none,multidevs=remap",
        "-device", "virtio-9p-device,fsdev=out,mount_tag=out",
    ] if writable else [])


def boot(state, moddir, kernel, initrd, writable):
    """One boot. Returns None once the machine takes commands, else why not and whether a
    hang in early boot (worth another try)."""
    p = paths(state)
    share = p["share"]
    shutil.rmtree(share, ignore_errors=True)
    os.makedirs(share)
    shutil.copy(os.path.join(HERE, "server.sh"), os.path.join(share, "server.sh"))
    with open(os.path.join(share, "clock"), "w") as f:
        f.write(f"{int(time.time())}\n")
    with open(os.path.join(share, "modules"), "w") as f:
        f.write(moddir + "\n")
    if writable:
        with open(os.path.join(share, "writable"), "w") as f:
            f.write(writable + "\n")
    open(p["console"], "w").close()
    with open(p["qemulog"], "w") as qlog:
        proc = subprocess.Popen(qemu_command(state, kernel, initrd, writable), stdin=subprocess.DEVNULL,
                                stdout=qlog, stderr=qlog, start_new_session=True)
    with open(p["pid"], "w") as f:
        f.write(f"{proc.pid}\n")
    t0 = time.monotonic()
    # A hung boot prints nothing more; a slow one on a busy machine keeps printing.
    watchdog = env_int("QUOREL_VM_BOOT_WATCHDOG", 20)
    booted = False
    seen, last_progress = 0, t0
    while True:
        time.sleep(0.05)
        now = time.monotonic()
        elapsed = now - t0
        if proc.poll() is not None:
            with open(p["qemulog"], errors="replace") as f:
                qerr = f.read().strip()
            return f"qemu ended ({proc.returncode}) {qerr}\n{console_tail(state)}", False
        if not booted:
            with open(p["console"], errors="replace") as f:
                text = f.read()
            booted = "quorel-vm: booted" in text
            if len(text) > seen:
                seen, last_progress = len(text), now
            elif now - last_progress > watchdog:
                kill_vm(state)
                return (f"no sign of life for {watchdog} s, {elapsed:.0f} s after start "
                        f"(hung in early boot)\n{console_tail(state, 3)}"), True
        if os.path.exists(os.path.join(share, "ready")):
            log(f"ready {elapsed:.1f} s after start (qemu pid {proc.pid})")
            return None, False
        if elapsed > 180:
            kill_vm(state)
            return f"not ready after {elapsed:.0f} s\n{console_tail(state)}", False


def start(state, watch_pid, writable=None):
    # No way out of here may leave a machine running that nobody will stop.
    try:
        return start_machine(state, watch_pid, writable)
    except BaseException:
        kill_vm(state)
        set_status(state, "failed: the start was interrupted")
        raise


def start_machine(state, watch_pid, writable):
    os.makedirs(state, exist_ok=True)
    if writable:
        writable = os.path.abspath(writable)
        os.makedirs(writable, exist_ok=True)
    kill_vm(state)
    set_status(state, "starting")
    try:
        moddir, kernel, initrd = prepare(state)
    except (Unavailable, OSError) as e:
        return give_up(state, str(e))
    hangs = failures = 0
    while True:
        why, hung = boot(state, moddir, kernel, initrd, writable)
        if why is None:
            break
        log(f"boot failed: {why}")
        if hung:
            hangs += 1
        else:
            failures += 1
        if failures >= 2 or hangs >= 4:
            return give_up(state, f"the virtual machine did not boot: {why.splitlines()[0]}")
        log("booting again")
    set_status(state, "running")
    # Whatever ends the run (an interrupted ctest, a crashed client), the machine must not outlive
    # it: a watcher powers it off when the process that started it is gone.
    subprocess.Popen([sys.executable, os.path.abspath(__file__), "watch", state, str(watch_pid),
                      str(read_pid(state))], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL, start_new_session=True)
    return 0


def give_up(state, why):
    kill_vm(state)
    if in_ci():
        set_status(state, f"failed: {why}")
        log(f"FAILED: {why}")
        return 1
    set_status(state, f"skipped: {why}")
    log(f"SKIPPED: {why}")
    return SKIP


def watch(state, watch_pid, qemu_pid):
    while alive(qemu_pid):
        if not alive(watch_pid):
            if read_pid(state) == qemu_pid:
                kill_vm(state)
                set_status(state, "stopped (the process that started it ended)")
            return 0
        time.sleep(1)
    return 0


def stop(state):
    pid = read_pid(state)
    share = paths(state)["share"]
    if pid and alive(pid) and is_our_qemu(pid, state):
        # Nothing inside needs saving: a short wait for the server to end, then the power cord.
        open(os.path.join(share, "stop"), "w").close()
        for _ in range(40):
            if not alive(pid):
                break
            time.sleep(0.05)
    kill_vm(state)
    status = get_status(state)
    if status == "running":
        set_status(state, "stopped")
    return 0


def run(state, argv):
    if not argv:
        log("run: no command")
        return 2
    # Listing a test program's cases needs no sequencer; CTest does it on the host.
    if any(a.startswith("--gtest_list_tests") for a in argv[1:]):
        os.execvp(argv[0], argv)
    status = get_status(state)
    pid = read_pid(state)
    if status != "running":
        if status.startswith("skipped") or not status.startswith("failed"):
            print(f"[  SKIPPED ] needs the ALSA virtual machine, which is {status}", flush=True)
            return SKIP
        print(f"alsa-vm: the virtual machine {status}", flush=True)
        return 1
    if not pid or not alive(pid):
        print(f"alsa-vm: the virtual machine has died\n{console_tail(state)}", flush=True)
        return 1
    share = paths(state)["share"]
    limit = env_int("QUOREL_VM_TIMEOUT", 240)
    cid = os.path.join(share, uuid.uuid4().hex)
    env = {k: v for k, v in os.environ.items()
           if re.match(r"^[A-Za-z_][A-Za-z0-9_]*$", k) and not ENV_DROP.match(k)}
    env.update(TERM="dumb", XDG_RUNTIME_DIR="/run/user/0", QUOREL_IN_ALSA_VM="1")
    env.setdefault("QT_QPA_PLATFORM", "offscreen")
    script = (f"cd {shlex.quote(os.getcwd())} || exit 125\n"
              "exec env -i " + " ".join(shlex.quote(f"{k}={v}") for k, v in sorted(env.items())) +
              " " + " ".join(shlex.quote(a) for a in argv) + "\n")
    with open(cid + ".timeout", "w") as f:
        f.write(f"{limit}\n")
    with open(cid + ".tmp", "w") as f:
        f.write(script)

    cancelled = []

    def cancel(signum, _frame):
        open(cid + ".cancel", "w").close()
        cancelled.append(signum)

    signal.signal(signal.SIGTERM, cancel)
    signal.signal(signal.SIGINT, cancel)
    os.replace(cid + ".tmp", cid + ".cmd")

    shown = 0
    deadline = time.monotonic() + limit + 30

    def show():
        nonlocal shown
        try:
            with open(cid + ".out", "rb") as f:
                f.seek(shown)
                chunk = f.read()
        except FileNotFoundError:
            return
        if chunk:
            shown += len(chunk)
            sys.stdout.buffer.write(chunk.replace(b"\r", b""))
            sys.stdout.flush()

    code = None
    while code is None:
        time.sleep(0.05)
        show()
        if os.path.exists(cid + ".status"):
            show()
            with open(cid + ".status") as f:
                code = int(f.read().strip() or 1)
        elif not alive(pid):
            print(f"alsa-vm: the virtual machine died while running the command\n{console_tail(state)}",
                  flush=True)
            code = 1
        elif time.monotonic() > deadline or (cancelled and time.monotonic() > deadline - limit):
            print("alsa-vm: no answer from the virtual machine", flush=True)
            code = 1
    for ext in (".timeout", ".sh", ".out", ".status", ".cancel", ".cmd"):
        try:
            os.unlink(cid + ext)
        except FileNotFoundError:
            pass
    if code == 124:
        print(f"alsa-vm: the command ran longer than {limit} s inside and was ended", flush=True)
    return 128 + cancelled[0] if cancelled and code in (124, 143) else code


def main():
    args = sys.argv[1:]
    if len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    action, state = args[0], os.path.abspath(args[1])
    rest = args[2:]
    if rest and rest[0] == "--":
        rest = rest[1:]
    if action == "start":
        writable = None
        if len(rest) >= 2 and rest[0] == "--writable":
            writable, rest = rest[1], rest[2:]
        return start(state, int(rest[0]) if rest else os.getppid(), writable)
    if action == "run":
        return run(state, rest)
    if action == "stop":
        return stop(state)
    if action == "watch":
        return watch(state, int(rest[0]), int(rest[1]))
    if action == "exec":
        code = start(state, os.getpid())
        if code != 0:
            return code
        try:
            return run(state, rest)
        finally:
            stop(state)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
