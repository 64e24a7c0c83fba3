#!/usr/bin/env bash
# scripts/run-in-vm.sh FOLDER COMMAND [ARGUMENT...]
#
# Runs COMMAND in a throw-away x86-64 virtual machine whose kernel runs 32-bit programs, for
# machines whose own kernel does not (32-bit Wine needs it). QEMU emulates the machine in
# software, so no KVM is needed. The guest boots Debian's own kernel, sees this machine's root
# filesystem read-only with a memory-backed overlay on top (its writes vanish at shutdown), and
# FOLDER read-write at the same path. COMMAND runs there as root with the caller's exported
# environment; its output streams back, and its exit status is this script's (125 when the VM
# itself failed, 124 on timeout).
#
# Settings: VM_MEMORY (default 4G), VM_CPUS (default: all), VM_TIMEOUT (seconds, default
# 3600), VM_CACHE (where the kernel and the initial RAM disk are kept).
# Needs qemu-system-x86 and busybox-static; the kernel package is fetched with apt-get download.
set -euo pipefail

fail() { echo "run-in-vm: $*" >&2; exit 125; }
[ $# -ge 2 ] || fail "usage: run-in-vm.sh FOLDER COMMAND [ARGUMENT...]"
folder=$(realpath -e -- "$1") || fail "no such folder: $1"
shift
[ -d "$folder" ] && [ "$folder" != / ] || fail "not a usable folder: $folder"
case $folder in *,*) fail "the folder's path must not contain a comma (QEMU's option syntax)" ;; esac

memory=${VM_MEMORY:-4G}
cpus=${VM_CPUS:-$(nproc)}
timeout_seconds=${VM_TIMEOUT:-3600}
cache=${VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvala-vm}
busybox=/bin/busybox
assets_version=1  # raise when the guest's init or its modules change

command -v qemu-system-x86_64 >/dev/null || fail "qemu-system-x86_64 is missing (qemu-system-x86)"
[ -x $busybox ] && ! ldd $busybox >/dev/null 2>&1 || fail "a static busybox is needed (busybox-static)"

# The kernel modules the guest loads, in order: virtio transport, 9p file sharing, overlay.
modules="virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci
         9pnet 9pnet_virtio netfs fscache 9p overlay"

# PID 1 of the guest: assemble the root (this machine's, read-only, under a RAM overlay), mount
# the shared folder, run the command, record its status, power off.
guest_init() {
    cat <<'INIT'
#!/bin/sh
export PATH=/bin
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
for m in $(cat /modules); do insmod /mod/$m.ko || echo "vm: insmod $m failed"; done
fail() { echo "vm: $*"; poweroff -f; }
share=trans=virtio,version=9p2000.L,msize=512000
mkdir -p /lower /rw /root /ctl
mount -t 9p -o $share,cache=none control /ctl || fail "mount control"
# cache=loose: with cache=mmap large programs read from the share were seen as zeros.
mount -t 9p -o $share,cache=loose,ro hostroot /lower || fail "mount host root"
mount -t tmpfs -o mode=755 tmpfs /rw
mkdir -p /rw/upper /rw/work
mount -t overlay overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work /root ||
  fail "mount overlay"
R=/root
mount -t proc proc $R/proc; mount -t sysfs sys $R/sys; mount -t devtmpfs dev $R/dev
mkdir -p $R/dev/pts $R/dev/shm
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts $R/dev/pts
mount -t tmpfs -o mode=1777 tmpfs $R/dev/shm
mount -t tmpfs -o mode=1777 tmpfs $R/tmp
mount -t tmpfs -o mode=755 tmpfs $R/run
mkdir -p $R/run/vm && mount --move /ctl $R/run/vm
C=$R/run/vm
folder=$(cat $C/folder)
mkdir -p "$R$folder"
mount -t 9p -o $share,cache=loose work "$R$folder" || fail "mount $folder"
chroot $R /usr/bin/env -i /bin/bash --noprofile --norc /run/vm/command.sh \
  </dev/null >>$C/stdout 2>>$C/stderr
status=$?
# Let what is left (a Wine server saving its registry) end before the shares go.
kill -TERM -1; sleep 2; kill -KILL -1
sync; umount "$R$folder"
echo $status > $C/status
sync; umount $C
poweroff -f
INIT
}

# The kernel (Debian's amd64 one, which runs 32-bit programs) and an initial RAM disk with
# busybox, the modules and the init above, made once and kept in the cache.
prepare_assets() {
    mkdir -p "$cache"
    exec 9>"$cache/.lock"
    flock 9
    [ -s "$cache/kernel" ] && [ -s "$cache/initrd-$assets_version.gz" ] && return
    echo "run-in-vm: preparing the kernel and the initial RAM disk in $cache" >&2
    local work package deb version
    work=$(mktemp -d "$cache/prepare.XXXXXX")
    package=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
    [ -n "$package" ] || fail "cannot resolve linux-image-amd64 (apt-get update first?)"
    deb=$(ls "$cache/${package}"_*.deb 2>/dev/null | head -n1 || true)
    if [ -z "$deb" ]; then
        (cd "$work" && apt-get -o APT::Sandbox::User=root -q download "$package" >&2) ||
            fail "apt-get download $package failed"
        mv "$work"/*.deb "$cache/"
        deb=$(ls "$cache/${package}"_*.deb | head -n1)
    fi
    dpkg-deb -x "$deb" "$work/k"
    version=$(ls "$work/k/lib/modules" | head -n1)
    grep -q '^CONFIG_IA32_EMULATION=y' "$work/k/boot/config-$version" ||
        fail "kernel $version runs no 32-bit programs"
    local ramdisk=$work/ramdisk module file
    mkdir -p "$ramdisk"/{bin,mod,proc,sys,dev}
    cp $busybox "$ramdisk/bin/busybox"
    for tool in sh mount umount insmod mkdir cat chroot sync poweroff echo kill sleep; do
        ln -s busybox "$ramdisk/bin/$tool"
    done
    for module in $modules; do
        file=$(find "$work/k/lib/modules/$version/kernel" -name "$module.ko*" | head -n1)
        [ -n "$file" ] || fail "module $module is not in kernel $version"
        case $file in
            *.xz) xz -dc "$file" ;;
            *.zst) zstd -dcq "$file" ;;
            *) cat "$file" ;;
        esac >"$ramdisk/mod/$module.ko"
    done
    echo $modules >"$ramdisk/modules"
    guest_init >"$ramdisk/init"
    chmod 755 "$ramdisk/init"
    (cd "$ramdisk" && find . | $busybox cpio -o -H newc 2>/dev/null | gzip -1) >"$work/initrd.gz"
    cp "$work/k/boot/vmlinuz-$version" "$cache/kernel"
    mv "$work/initrd.gz" "$cache/initrd-$assets_version.gz"
    rm -rf "$work"
}
prepare_assets

control=$(mktemp -d "${TMPDIR:-/tmp}/run-in-vm.XXXXXX")
qemu=
cleanup() {
    [ -z "$qemu" ] || kill "$qemu" 2>/dev/null || true
    rm -rf "$control"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "$folder" >"$control/folder"
{
    export -p | grep -Ev '^declare -x (PWD|OLDPWD|SHLVL|_)(=|$)' || true
    printf 'cd -- %q || exit 125\nexec' "$folder"
    printf ' %q' "$@"
    echo
} >"$control/command.sh"
: >"$control/stdout"
: >"$control/stderr"

# -cpu max,-smap: QEMU 7.2's software CPU faults Wine's return to user mode under SMAP.
timeout -k 5 "$timeout_seconds" qemu-system-x86_64 \
    -nodefaults -no-user-config -display none -no-reboot \
    -accel tcg,thread=multi -machine q35 -cpu max,-smap -smp "$cpus" -m "$memory" \
    -serial "file:$control/console.log" \
    -kernel "$cache/kernel" -initrd "$cache/initrd-$assets_version.gz" \
    -append "console=ttyS0 panic=-1 quiet mitigations=off" \
    -virtfs "local,path=/,mount_tag=hostroot,security_model=passthrough,readonly=on,multidevs=remap" \
    -virtfs "local,path=$control,mount_tag=control,security_model=passthrough" \
    -virtfs "local,path=$folder,mount_tag=work,security_model=passthrough" \
    </dev/null >"$control/qemu.log" 2>&1 &
qemu=$!
tail -n +1 -s 0.2 -f --pid=$qemu "$control/stdout" &
tail -n +1 -s 0.2 -f --pid=$qemu "$control/stderr" >&2 &
qemu_status=0
wait $qemu || qemu_status=$?
qemu=
wait

if [ -s "$control/status" ]; then
    exit "$(cat "$control/status")"
fi
if [ $qemu_status = 124 ] || [ $qemu_status = 137 ]; then
    echo "run-in-vm: timed out after $timeout_seconds s" >&2
    exit 124
fi
echo "run-in-vm: the VM ended without reporting a status (QEMU's: $qemu_status)" >&2
tail -n 30 "$control/console.log" "$control/qemu.log" >&2
exit 125
