#!/usr/bin/env bash
# Runs a command as root beside a real user session, on a machine where logind
# does not run (CI, a container), so the daemon's own sd-login calls find that
# session.
#
#   tools/user-session.sh [options] [--] COMMAND [ARGUMENT...]
#
#   --user NAME      the account logged in (it must exist)
#   --other NAME     a second account, logged in nowhere (it must exist)
#   --new-accounts   make both accounts with useradd instead (names
#                    "qvs<pid>a" and "qvs<pid>b", homes in /tmp), removed when
#                    the command has ended
#   --session ID     the session's number (default 7)
#   --type TYPE      the session's type: x11 (default, DISPLAY=:0), wayland or tty
#   --display D      the X display of an x11 session (default :0)
#   --xvfb           runs an X server (Xvfb) on that display for the session,
#                    its socket in a private /tmp/.X11-unix; as a display
#                    manager's server does, it admits only clients with the
#                    session's cookie, in the file $SESSION_RUNTIME_DIR/Xauthority
#                    (the user's, 0600) that the leader's XAUTHORITY names
#
# The command runs as root in a private mount namespace (unshare -m, nothing
# is seen outside it) in which:
#   /run/systemd     is a fresh tmpfs holding what logind writes for one active
#                    graphical session at seat0: sessions/ID (UID=, USER=,
#                    ACTIVE=1, STATE=active, CLASS=user, SEAT=seat0, LEADER=
#                    ...), users/UID, seats/seat0, and the folder system/ by
#                    which sd_booted() knows systemd runs;
#   /run/user        is a fresh tmpfs holding /run/user/UID, the session user's
#                    runtime folder (owned by the user, 0700);
#   /run/Quorvane    is a fresh tmpfs: the root daemon's own runtime folder,
#                    private to this run.
# The session's leader is a process running as the user with a login-like
# environment (HOME, USER, XDG_RUNTIME_DIR, XDG_SESSION_ID, DISPLAY ...); it
# ends with the command.
#
# The command's environment carries SESSION_ID, SESSION_USER, SESSION_UID,
# SESSION_HOME, SESSION_RUNTIME_DIR, SESSION_LEADER, SESSION_XAUTHORITY (empty
# without --xvfb), OTHER_USER and OTHER_UID (the last two empty without a
# second account). SIGTERM and SIGINT are
# passed on to the command; the script ends with the command's exit status.
# Nothing it started outlives it: the command and the leader get SIGKILL
# when the script ends, however it ends, and the accounts of --new-accounts
# are removed with every process still running as them.
# A test reaches into the namespace with `nsenter -t <pid of this script> -m`.
#
# Example, the root daemon built in build/ serving the session of a new
# account:
#   sudo bash tools/user-session.sh --new-accounts -- build/Orvalon
set -euo pipefail

die() {
  echo "user-session.sh: $*" >&2
  exit 2
}

user=""
other=""
new_accounts=0
session_id=7
session_type=x11
display_name=:0
xvfb=0
while [ $# -gt 0 ]; do
  case "$1" in
    --user) user=${2:?}; shift 2 ;;
    --other) other=${2:?}; shift 2 ;;
    --new-accounts) new_accounts=1; shift ;;
    --session) session_id=${2:?}; shift 2 ;;
    --type) session_type=${2:?}; shift 2 ;;
    --display) display_name=${2:?}; shift 2 ;;
    --xvfb) xvfb=1; shift ;;
    --) shift; break ;;
    -*) die "unknown option $1" ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || die "no command given"
[ "$(id -u)" = 0 ] || die "must run as root"
case "$session_id" in '' | *[!0-9]*) die "the session is a number" ;; esac
case "$session_type" in x11 | wayland | tty) ;; *) die "unknown session type $session_type" ;; esac
case "$display_name" in :[0-9]*) ;; *) die "the display is :N" ;; esac

# First pass: enter a private mount namespace and run this script again there.
if [ "${USER_SESSION_NAMESPACE:-}" != "$$" ]; then
  args=()
  [ -n "$user" ] && args+=(--user "$user")
  [ -n "$other" ] && args+=(--other "$other")
  [ "$new_accounts" = 1 ] && args+=(--new-accounts)
  [ "$xvfb" = 1 ] && args+=(--xvfb)
  # unshare runs bash in place of itself: the pid stays this one, the mark
  # tells the second pass that it is inside.
  export USER_SESSION_NAMESPACE=$$
  exec unshare -m --propagation private bash "$0" "${args[@]}" --session "$session_id" --type "$session_type" \
    --display "$display_name" -- "$@"
fi
unset USER_SESSION_NAMESPACE

made=()
leader=""
child=""
xserver=""
cleanup() {
  local status=$? name attempt
  set +e
  # The command when the script ends before it (an error, a signal that
  # ended the wait): it does not outlive the session.
  # So does what it started in its own process group.
  if [ -n "$child" ]; then
    kill -KILL "$child" 2>/dev/null
    wait "$child" 2>/dev/null
    kill -KILL -- "-$child" 2>/dev/null
  fi
  if [ -n "$xserver" ]; then
    kill -TERM "$xserver" 2>/dev/null
    wait "$xserver" 2>/dev/null
  fi
  if [ -n "$leader" ]; then
    kill -KILL "$leader" 2>/dev/null
    wait "$leader" 2>/dev/null
  fi
  # The accounts made here go with whatever still runs as them (programs
  # the command started in the session, a bus a program launched): userdel
  # refuses an account in use.
  for name in "${made[@]}"; do
    for attempt in $(seq 50); do
      pkill -KILL -U "$name" 2>/dev/null
      userdel -r "$name" >/dev/null 2>&1 && break
      sleep 0.1
    done
    getent group "$name" >/dev/null && groupdel "$name" >/dev/null 2>&1
  done
  exit "$status"
}
trap cleanup EXIT

if [ "$new_accounts" = 1 ]; then
  [ -z "$user" ] && [ -z "$other" ] || die "--new-accounts makes both accounts: give no --user or --other"
  user="qvs$$a"
  other="qvs$$b"
  for name in "$user" "$other"; do
    useradd -m -d "/tmp/$name.home" -s /bin/sh -U "$name" || die "useradd $name failed"
    made+=("$name")
  done
fi
[ -n "$user" ] || die "no account: give --user NAME or --new-accounts"
uid=$(id -u "$user") || die "no account $user"
gid=$(id -g "$user")
home=$(getent passwd "$user" | cut -d: -f6)
other_uid=""
[ -n "$other" ] && { other_uid=$(id -u "$other") || die "no account $other"; }

# The private folders; their mount points are made once on the real /run.
mkdir -p /run/systemd /run/user /run/Quorvane
for folder in /run/systemd /run/user /run/Quorvane; do
  mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs "$folder"
done
mkdir -p /run/systemd/system /run/systemd/sessions /run/systemd/users /run/systemd/seats
runtime=/run/user/$uid
mkdir -m 0700 "$runtime"
chown "$uid:$gid" "$runtime"

display=""
xauthority=""
case "$session_type" in
  x11) display=$display_name ;;
esac
if [ "$xvfb" = 1 ] && [ -n "$display" ]; then
  command -v Xvfb >/dev/null || die "--xvfb needs Xvfb"
  mkdir -p /tmp/.X11-unix
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp/.X11-unix
  # Only the socket file of the private folder: no TCP, no abstract socket
  # (that one is shared by every mount namespace), no lock file in /tmp.
  xauthority=$runtime/Xauthority
  xauth -q -f "$xauthority" add "$display" . "$(mcookie)" || die "--xvfb needs xauth and mcookie"
  chown "$uid:$gid" "$xauthority"
  chmod 0600 "$xauthority"
  Xvfb "$display" -auth "$xauthority" -nolisten tcp -nolisten local -nolock </dev/null >/dev/null 2>&1 &
  xserver=$!
  # Its start compiles a keymap: slow on a loaded machine.
  for _ in $(seq 600); do
    [ -S "/tmp/.X11-unix/X${display#:}" ] && break
    sleep 0.1
  done
  [ -S "/tmp/.X11-unix/X${display#:}" ] || die "Xvfb did not start on $display"
fi

# The session's leader: a process of the user's with the environment a login
# gives.
leader_env=(HOME="$home" USER="$user" LOGNAME="$user" SHELL=/bin/sh PATH=/usr/local/bin:/usr/bin:/bin
  XDG_RUNTIME_DIR="$runtime" XDG_SESSION_ID="$session_id" XDG_SEAT=seat0 XDG_SESSION_TYPE="$session_type"
  XDG_SESSION_CLASS=user)
[ -n "$display" ] && leader_env+=(DISPLAY="$display")
[ -n "$xauthority" ] && leader_env+=(XAUTHORITY="$xauthority")
# It and the command end with this script even when it is killed and its
# cleanup cannot run (parent-death signal).
setpriv --pdeathsig KILL --reuid="$uid" --regid="$gid" --init-groups -- env -i "${leader_env[@]}" sleep infinity \
  </dev/null >/dev/null 2>&1 &
leader=$!

# What logind writes (see systemd's logind-session.c, logind-user.c,
# logind-seat.c); sd-login reads these keys.
write_state() {
  local file=$1
  shift
  printf '%s\n' "$@" >"$file.tmp"
  mv "$file.tmp" "$file"
}
session_lines=("# This is private data. Do not parse." "UID=$uid" "USER=$user" "ACTIVE=1" "IS_DISPLAY=1"
  "STATE=active" "REMOTE=0" "TYPE=$session_type" "ORIGINAL_TYPE=$session_type" "CLASS=user" "SCOPE=session-$session_id.scope"
  "SERVICE=login" "SEAT=seat0" "VTNR=1" "LEADER=$leader")
[ -n "$display" ] && session_lines+=("DISPLAY=$display")
write_state "/run/systemd/sessions/$session_id" "${session_lines[@]}"
write_state "/run/systemd/users/$uid" "# This is private data. Do not parse." "NAME=$user" "STATE=active" \
  "STOPPING=no" "RUNTIME=$runtime" "DISPLAY=$session_id" "SESSIONS=$session_id" "SEATS=seat0" \
  "ACTIVE_SESSIONS=$session_id" "ONLINE_SESSIONS=$session_id" "ACTIVE_SEATS=seat0" "ONLINE_SEATS=seat0"
write_state /run/systemd/seats/seat0 "# This is private data. Do not parse." "IS_SEAT0=1" "CAN_MULTI_SESSION=1" \
  "CAN_TTY=1" "CAN_GRAPHICAL=1" "ACTIVE=$session_id" "ACTIVE_UID=$uid" "SESSIONS=$session_id" "UIDS=$uid"

export SESSION_ID=$session_id SESSION_USER=$user SESSION_UID=$uid SESSION_HOME=$home SESSION_RUNTIME_DIR=$runtime
export SESSION_LEADER=$leader OTHER_USER=$other OTHER_UID=$other_uid SESSION_XAUTHORITY=$xauthority

# In a session and process group of its own (a background job of this
# shell leads none, so setsid does not fork: $! is the command).
setsid setpriv --pdeathsig KILL -- "$@" &
child=$!
signalled=0
trap '[ -n "$child" ] && kill -TERM "$child" 2>/dev/null; signalled=1' TERM
trap '[ -n "$child" ] && kill -TERM "$child" 2>/dev/null; signalled=1' INT
status=0
waited=0
# wait returns early (status > 128) when a trapped signal arrives: wait again
# until the command has really ended. Whether it still runs is not asked of
# kill -0: a command that ended at once on the stop may have been collected
# by the shell already (its status kept for the next wait), and kill -0 would
# then take the early return's status for the command's. A wait again gives
# the kept status at once, or 127 when the status in hand was the command's.
while :; do
  signalled=0
  set +e
  wait "$child" 2>/dev/null
  got=$?
  set -e
  [ "$got" = 127 ] && [ "$waited" = 1 ] && break
  status=$got
  waited=1
  [ "$signalled" = 1 ] && [ "$got" -gt 128 ] || break
done
exit "$status"
