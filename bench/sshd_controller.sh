#!/usr/bin/env bash
# A real OpenSSH sshd as the controller, for the benchmarks: it listens on
# 127.0.0.1 and a free port, lets one controller user in with a password and
# answers the controller's commands from one table file:
#   "exit"        prints the prompt "system> " (no newline), exit status 0;
#   "readlog -a"  prints the table file as it is, read afresh for every
#                 command: write it with the CR LF line ends a controller
#                 prints (bench/table.sh does), so that every poll costs sshd
#                 the same;
#   anything else "Command not recognized: COMMAND" CR LF, exit status 1.
#
# usage: bench/sshd_controller.sh --table FILE [--user U] [--password P]
#          [--port N] [--out FILE] [--known-hosts-out FILE]
#          [--key-type ed25519|rsa|ecdsa256|ecdsa384|ecdsa521]
#          [--sshd-option 'Keyword value']... [--server sshd|dropbear]
#
# --key-type: the host key the server has (default ed25519), or a
# comma-separated list of types for one key of each; the first is the one
# whose known_hosts line is printed.
# --sshd-option: a line added to sshd_config (KexAlgorithms, Ciphers, ...);
# may be repeated. --server dropbear runs Debian's dropbear (dropbear-bin) in
# place of sshd, with the same user, password and forced command.
#
# When sshd listens it prints two lines (to --out FILE instead, written whole
# at once): "127.0.0.1:PORT" and the known_hosts line of its host key; with
# --known-hosts-out it also writes that line alone to FILE. It then runs until
# it gets SIGTERM or SIGINT, stops sshd and removes its temporary files.
# Defaults: user admin, password secret, port 0 (a free one).
#
# Needs root (exit status 2 otherwise): sshd runs inside a private mount
# namespace (unshare -m) in which copies of /etc/passwd, /etc/shadow and
# /etc/group with the controller user are bind-mounted over the real ones, so
# nothing of the machine's configuration is touched. The user is not root:
# the table file must be readable by others, its directories searchable.
set -euo pipefail

me=sshd_controller.sh
sshd=/usr/sbin/sshd
table=
user='admin'
password='secret'
port=0
out=
known_hosts_out=
key_type=ed25519
server=sshd
sshd_options=()

usage() {
  echo "usage: bench/$me --table FILE [--user U] [--password P] [--port N] [--out FILE] [--known-hosts-out FILE]" \
    "[--key-type ed25519|rsa|ecdsa256|ecdsa384|ecdsa521] [--sshd-option 'Keyword value']... [--server sshd|dropbear]" >&2
  exit 2
}
while (($#)); do
  (($# >= 2)) || usage
  case $1 in
  --table) table=$2 ;;
  --user) user=$2 ;;
  --password) password=$2 ;;
  --port) port=$2 ;;
  --out) out=$2 ;;
  --known-hosts-out) known_hosts_out=$2 ;;
  --key-type) key_type=$2 ;;
  --sshd-option) sshd_options+=("$2") ;;
  --server) server=$2 ;;
  *) usage ;;
  esac
  shift 2
done
[[ -n $table ]] || usage
fail() {
  echo "$me: $*" >&2
  exit 2
}
((EUID == 0)) || fail "needs root (it runs sshd in a private mount namespace with its own user)"
IFS=, read -ra key_types <<<"$key_type"
((${#key_types[@]} > 0)) || usage
for t in "${key_types[@]}"; do
  case $t in ed25519 | rsa | ecdsa256 | ecdsa384 | ecdsa521) ;; *) usage ;; esac
done
case $server in
sshd) [[ -x $sshd ]] || fail "$sshd is missing (scripts/setup installs openssh-server)" ;;
dropbear)
  command -v dropbear >/dev/null && command -v dropbearkey >/dev/null ||
    fail "dropbear is missing (scripts/setup installs dropbear-bin)"
  ((${#sshd_options[@]} == 0)) || fail "--sshd-option is for sshd"
  ;;
*) usage ;;
esac
for tool in unshare ssh-keygen openssl python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done
[[ $user =~ ^[a-z_][a-z0-9_-]{0,30}$ ]] || fail "the user name must be a plain lower-case login name"
if ! [[ $port =~ ^[0-9]+$ ]] || ((port > 65535)); then fail "bad port $port"; fi
[[ -f $table ]] || fail "no table file $table"
table=$(realpath "$table")
! getent passwd "$user" >/dev/null || fail "the user $user exists on this machine; choose another with --user"

work=$(mktemp -d "${TMPDIR:-/tmp}/zolt-sshd-XXXXXX")
# The paths go into sshd_config and the controller script unquoted.
[[ $work =~ ^[A-Za-z0-9._/-]+$ ]] || {
  rm -rf "$work"
  fail "the temporary directory $work has characters sshd_config cannot take"
}
sshd_pid=
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  if [[ -n $sshd_pid ]]; then
    kill "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 0' TERM INT HUP

# The controller user: the first free id from 60000, with a home of its own.
id=60000
while getent passwd "$id" >/dev/null || getent group "$id" >/dev/null; do id=$((id + 1)); done
chmod 711 "$work"
mkdir -p "$work/home" "$work/run/sshd" "$work/etc"
chown "$id:$id" "$work/home"
chmod 755 "$work/run/sshd"
ln -s "$table" "$work/table"
# Each password's hash under a fresh salt; the password is passed on the
# standard input, not on a command line other users can read.
hash=$(openssl passwd -6 -stdin <<<"$password")
cp -p /etc/passwd /etc/group "$work/etc/"
cp -p /etc/shadow "$work/etc/shadow"
echo "$user:x:$id:$id:ZOLT benchmark controller:$work/home:/bin/sh" >>"$work/etc/passwd"
echo "$user:x:$id:" >>"$work/etc/group"
echo "$user:$hash:$(($(date +%s) / 86400)):0:99999:7:::" >>"$work/etc/shadow"
hash=

# Checked as the controller user, before sshd starts: otherwise every
# "readlog -a" would just print that the event log is not available.
setpriv --reuid="$id" --regid="$id" --clear-groups test -r "$work/table" ||
  fail "the controller user cannot read $table (make it readable by others and its directories searchable)"

# host_key, host_key2, ...: one file per type, in the order given.
host_keys=()
for t in "${key_types[@]}"; do
  f=$work/host_key
  ((${#host_keys[@]} == 0)) || f=$work/host_key$((${#host_keys[@]} + 1))
  host_keys+=("$f")
  bits=${t#ecdsa}
  case $server:$t in
  sshd:ecdsa*) ssh-keygen -q -t ecdsa -b "$bits" -N '' -C '' -f "$f" ;;
  sshd:*) ssh-keygen -q -t "$t" -N '' -C '' -f "$f" ;;
  dropbear:ecdsa*) dropbearkey -t ecdsa -s "$bits" -f "$f" >/dev/null 2>&1 ;;
  dropbear:*) dropbearkey -t "$t" -f "$f" >/dev/null 2>&1 ;;
  esac
  if [[ $server == dropbear ]]; then
    dropbearkey -y -f "$f" 2>/dev/null | grep -E '^(ssh|ecdsa)-' >"$f.pub"
  fi
done

# dash, not bash: the script costs little more than cat, as a controller's
# output costs little. The prompt, the CR LF ends and the messages are the
# stand-in's.
cat >"$work/controller" <<EOF
#!/bin/sh
case \$SSH_ORIGINAL_COMMAND in
exit)
  printf 'system> '
  exit 0
  ;;
'readlog -a')
  if [ ! -r $work/table ]; then
    printf 'Event log is not available.\r\n'
    exit 1
  fi
  exec cat $work/table
  ;;
esac
printf 'Command not recognized: %s\r\n' "\$SSH_ORIGINAL_COMMAND"
exit 1
EOF
chmod 755 "$work/controller"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

write_config() {
  cat >"$work/sshd_config" <<EOF
ListenAddress 127.0.0.1:$1
$(printf 'HostKey %s\n' "${host_keys[@]}")
PidFile $work/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
AuthorizedKeysFile none
PermitRootLogin no
PermitEmptyPasswords no
AllowUsers $user
StrictModes no
UseDNS no
PrintMotd no
PrintLastLog no
PermitTTY no
PermitUserRC no
DisableForwarding yes
MaxStartups 64:30:128
LogLevel INFO
ForceCommand $work/controller
EOF
  local option
  for option in "${sshd_options[@]}"; do echo "$option" >>"$work/sshd_config"; done
}

# Whether something accepts connections on the port.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Inside the namespace: the copies over the real files, a privilege
# separation directory of its own, then sshd in the foreground.
# shellcheck disable=SC2016 # expanded by the inner shell
inner='set -e
w=$1
mount --make-rprivate /
for f in passwd group shadow; do mount --bind "$w/etc/$f" "/etc/$f"; done
if [ -d /run/sshd ]; then
  mount --bind "$w/run/sshd" /run/sshd
else
  mount -t tmpfs -o mode=755,size=1m zolt-sshd-run /run
  mkdir -m 755 /run/sshd
fi
shift
exec "$@"'
if [[ $server == sshd ]]; then
  server_command() { echo /usr/sbin/sshd -D -e -f "$work/sshd_config"; }
  # sshd says when it listens.
  listening_on() { grep -q "Server listening on 127.0.0.1 port $1" "$work/sshd.log"; }
else
  # -F foreground, -E log to stderr, -j -k no forwarding, -c the forced command.
  server_command() {
    echo dropbear -F -E -j -k -p "127.0.0.1:$1" $(printf -- '-r %s ' "${host_keys[@]}") -c "$work/controller"
  }
  listening_on() { port_open "$1"; }
fi

# A free port can be taken by someone else before sshd binds it: a few tries.
listening=
for _ in 1 2 3 4 5; do
  p=$port
  ((p != 0)) || p=$(free_port)
  write_config "$p"
  : >"$work/sshd.log"
  # shellcheck disable=SC2046 # the command's words, paths without blanks
  unshare -m -- sh -c "$inner" sh "$work" $(server_command "$p") 2>"$work/sshd.log" &
  sshd_pid=$!
  deadline=$((SECONDS + 20))
  while ((SECONDS < deadline)) && kill -0 "$sshd_pid" 2>/dev/null; do
    if listening_on "$p"; then
      listening=$p
      break
    fi
    sleep 0.05
  done
  [[ -n $listening ]] && break
  kill "$sshd_pid" 2>/dev/null || true
  wait "$sshd_pid" 2>/dev/null || true
  sshd_pid=
  # A given port is not retried; only a taken free one is.
  if ((port != 0)) || ! grep -qi 'Address already in use' "$work/sshd.log"; then break; fi
done
if [[ -z $listening ]]; then
  echo "$me: sshd did not start:" >&2
  sed 's/^/  /' "$work/sshd.log" >&2
  exit 2
fi

host_line="[127.0.0.1]:$listening $(cut -d' ' -f1,2 "$work/host_key.pub")"
if [[ -n $known_hosts_out ]]; then echo "$host_line" >"$known_hosts_out"; fi
if [[ -n $out ]]; then
  printf '127.0.0.1:%s\n%s\n' "$listening" "$host_line" >"$out.tmp.$$"
  mv -f "$out.tmp.$$" "$out"
else
  printf '127.0.0.1:%s\n%s\n' "$listening" "$host_line"
fi
# Until a signal; "wait" returns early on one so the trap runs at once.
wait "$sshd_pid" || true
sshd_pid=
echo "$me: sshd stopped:" >&2
tail -n 5 "$work/sshd.log" | sed 's/^/  /' >&2
exit 1
