#!/usr/bin/env bash
# Boots Debian's own kernel under qemu (software emulation) with a busybox
# initramfs, so that tests reach the kernel's drivers that this machine's
# kernel lacks (vfat, exfat, cifs, nfs) or runs in another version.  Sourced by
# the suites in this folder.
#
#   vm_initrd OUT EXE [PROGRAM...]   the base initramfs: busybox, the
#                                    kernel's modules, EXE as /bin/unctrlz
#                                    and the programs named, with their
#                                    libraries
#   VM_LOAD="btrfs ..." vm_boot LOG JOBDIR TIMEOUT [DISK...]
#                                    boots with JOBDIR's files added at
#                                    /job (its run.sh is run) and the
#                                    modules of VM_LOAD loaded, the disks as
#                                    /dev/vda, vdb, ...; the console goes to
#                                    LOG.  Status 0 once the guest ended by
#                                    itself (poweroff, or a cut of its own)
#
# The guest reaches this machine's 127.0.0.1 as 10.0.2.2, through qemu's
# user network.

# The newest kernel that has both its image in /boot and its modules (this
# machine's own may have modules and no image, or neither).
vm_kver() {
  local k
  for k in $(find /lib/modules -mindepth 1 -maxdepth 1 -printf '%f\n' | sort -rV); do
    [[ -e /boot/vmlinuz-$k ]] && { echo "$k"; return; }
  done
}

# What a fresh machine lacks for these suites: empty where all is there.
vm_lacks() {
  local k
  k=$(vm_kver)
  [[ -n $k && -e /boot/vmlinuz-$k ]] || { echo "no Debian kernel (linux-image-amd64)"; return; }
  command -v qemu-system-x86_64 >/dev/null || { echo "no qemu-system-x86_64"; return; }
  [[ -x /bin/busybox ]] || { echo "no /bin/busybox (busybox-static)"; return; }
}

# The modules the guests load, in an order that satisfies their
# dependencies (soft ones included: btrfs needs a crc32c, cifs its ciphers).
VM_MODULES=(virtio_pci virtio_blk virtio_net
  ext4 xfs btrfs f2fs vfat exfat nls_cp437 nls_iso8859-1 nls_utf8
  cifs cmac ccm gcm ghash-generic sha512_generic ecb des_generic ctr
  nfsd nfsv4)

# The modules named, and those they need, in the order to load them.
vm_depends() {
  local k m
  k=$(vm_kver)
  for m in "$@"; do
    modprobe -S "$k" --show-depends "$m" 2>/dev/null | awk '$1 == "insmod" { print $2 }' || true
  done | awk '!seen[$0]++'
}

vm_initrd() {
  local out=$1 exe=$2
  shift 2
  local k root
  k=$(vm_kver)
  root=$(mktemp -d)
  mkdir -p "$root"/{bin,sbin,proc,sys,dev,mnt,tmp,lib,lib64,job,etc}
  cp /bin/busybox "$root/bin/busybox"
  local m f
  vm_depends "${VM_MODULES[@]}" | while read -r f; do
    mkdir -p "$root$(dirname "$f")"
    cp "$f" "$root$f"
  done
  # The programs and every library they load, at the same paths.
  local p
  for p in "$exe" "$@"; do
    local dest=$root/bin/$(basename "$p")
    [[ $p == "$exe" ]] && dest=$root/bin/unctrlz
    cp "$p" "$dest"
    ldd "$p" 2>/dev/null | grep -o '/[^ ]*' | while read -r f; do
      mkdir -p "$root$(dirname "$f")"
      cp -L "$f" "$root$f"
    done
  done
  cat >"$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
while read -r m; do insmod "$m" 2>/dev/null; done </job/modules
echo 1 >/proc/sys/kernel/sysrq
echo "root:x:0:0::/:/bin/sh" >/etc/passwd
echo "nobody:x:65534:65534::/:/bin/sh" >>/etc/passwd
echo "root:x:0:" >/etc/group
cd /job && sh ./run.sh
echo "vm: job ended"
sync
poweroff -f
INIT
  chmod +x "$root/init"
  (cd "$root" && find . | cpio -o -H newc --quiet) >"$out"
  rm -rf "$root"
}

vm_boot() {
  local log=$1 job=$2 limit=$3
  shift 3
  local k initrd drives=() d
  k=$(vm_kver)
  initrd=$(mktemp)
  # A second archive after the first adds its files to the same root.
  local wrap
  wrap=$(mktemp -d)
  cp -r "$job" "$wrap/job"
  # Only the modules this boot needs: loading all of them takes seconds.
  vm_depends virtio_pci virtio_blk ${VM_LOAD:-} >"$wrap/job/modules"
  { cat "$VM_INITRD"; (cd "$wrap" && find job | cpio -o -H newc --quiet); } >"$initrd"
  rm -rf "$wrap"
  for d in "$@"; do drives+=(-drive "file=$d,format=raw,if=virtio,cache=writeback"); done
  local rc=0 watch=
  if [[ -n ${VM_KILL_AT:-} ]]; then
    # The host kills qemu a while after the console first shows the text
    # VM_KILL_AT: the power of the guest goes at once.
    : >"$log"
    ( while ! grep -aq -- "$VM_KILL_AT" "$log"; do sleep 0.01; done
      sleep "${VM_KILL_AFTER:-0}"
      kill -9 "$(cat "$initrd.pid")" ) >/dev/null 2>&1 </dev/null &
    watch=$!
  fi
  timeout -k 5 "$limit" qemu-system-x86_64 -accel tcg -m 768 -smp 1 -nographic -no-reboot \
    -kernel "/boot/vmlinuz-$k" -initrd "$initrd" -pidfile "$initrd.pid" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3 tsc=reliable rdinit=/init" \
    -netdev user,id=n0 -device virtio-net-pci,netdev=n0,romfile= \
    "${drives[@]}" >>"$log" 2>&1 </dev/null || rc=$?
  if [[ -n $watch ]]; then
    kill "$watch" 2>/dev/null || true
    wait "$watch" 2>/dev/null || true
  fi
  rm -f "$initrd.pid"
  rm -f "$initrd"
  return $rc
}
