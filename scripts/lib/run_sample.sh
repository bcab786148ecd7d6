#!/usr/bin/env bash
# Runs the built launcher against the development service with the sample configuration:
#   scripts/lib/run_sample.sh BUILD_DIR [launcher options...]
# The service listens on loopback ports of its own; the launcher gets the service's addresses
# and, as its embedded CA, the service's CA (a copy of the bundle's ui folder with that CA,
# given with --uiurl). The service stops when the launcher exits, on Ctrl-C and on SIGTERM.
# The launcher, the service and the private X server (scripts/lib/display.sh, when there is no
# DISPLAY) run in sessions of their own: a Ctrl-C, or a signal sent to this script's process group,
# reaches only this script, and it passes each SIGINT or SIGTERM it gets on to the launcher once.
# The launcher takes the first one as the quit (its log's "Exiting with 0") and ends at once on
# the next; had it stayed in the group, one Ctrl-C would have reached it twice.
# Exit status: the launcher's; after a signal that the launcher ended on cleanly, 130 (SIGINT) or
# 143 (SIGTERM).
# VORN_SERVICE_SWITCHES, when set, is handed to the service as --switches (a JSON object, e.g.
# {"slowDownloadMs": 100} to watch the download's progress).
# Prints "service: <host roots as JSON>" and "launcher pid: N" for programs that watch it.
set -euo pipefail

build=${1:?usage: run_sample.sh BUILD_DIR [launcher options...]}
shift
build=$(cd "$build" && pwd)
launcher=$build/VornLauncher.app/Contents/MacOS/VornLauncher
service=$build/tools/devservice/devservice
config=$build/sample/service.json
for f in "$launcher" "$service" "$config"; do
  [ -e "$f" ] || { echo "run_sample: $f is missing; build first" >&2; exit 1; }
done

# Each program in a session of its own, with SIGINT at its default (a background program of a
# script starts with it ignored), and SIGTERM should this script go without stopping it (killed).
# Each keeps the process id it was started with.
detached=(setsid env --default-signal=INT,QUIT setpriv --pdeathsig TERM)
# The X server too: it ends on the group's Ctrl-C, under a launcher that is still shutting down.
xvfb=$(type -P Xvfb || true)
if [ -n "$xvfb" ]; then Xvfb() { exec "${detached[@]}" "$xvfb" "$@"; }; fi
source "$(dirname "${BASH_SOURCE[0]}")/display.sh"
unset -f Xvfb
run_dir=$(mktemp -d "${TMPDIR:-/tmp}/vorn-run.XXXXXX")
service_pid=
launcher_pid=
interrupted=
# Waits until the launcher has ended, also across the signals whose traps cut a wait short; its
# exit status in launcher_status.
wait_launcher() {
  local ended
  while :; do
    unset ended
    launcher_status=0
    wait -p ended "$launcher_pid" 2>/dev/null || launcher_status=$?
    [ -z "${ended:-}" ] || break
  done
  launcher_pid=
}
stop() {
  trap - EXIT
  if [ -n "$launcher_pid" ]; then
    kill "$launcher_pid" 2>/dev/null || true
    wait_launcher
  fi
  # The launcher is gone: nothing is passed on any more, and nothing cuts the clean-up short.
  trap '' INT TERM
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$run_dir"
  vorn_display_stop
}
# NAME STATUS: passed on to the launcher while it runs; before, the run ends with STATUS.
on_signal() {
  interrupted=${interrupted:-$2}
  if [ -n "$launcher_pid" ]; then
    kill -s "$1" "$launcher_pid" 2>/dev/null || true
  else
    exit "$2"
  fi
}
trap stop EXIT
trap 'on_signal INT 130' INT
trap 'on_signal TERM 143' TERM

service_args=(--config "$config" --ca "$run_dir/ca.pem" --info "$run_dir/service.json")
if [ -n "${VORN_SERVICE_SWITCHES:-}" ]; then service_args+=(--switches "$VORN_SERVICE_SWITCHES"); fi
"${detached[@]}" "$service" "${service_args[@]}" > "$run_dir/service.out" 2>&1 &
service_pid=$!
# The service writes its info file once every host listens.
for _ in $(seq 200); do
  [ -s "$run_dir/service.json" ] && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    cat "$run_dir/service.out" >&2
    echo "run_sample: the development service did not start" >&2
    exit 1
  fi
  sleep 0.05
done
[ -s "$run_dir/service.json" ] || { echo "run_sample: the development service did not answer" >&2; exit 1; }
info=$(cat "$run_dir/service.json")
field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" <<<"$info"; }
service_url=$(field serviceUrl)
update_check_url=$(field updateCheckUrl)
echo "service: $info"

mkdir -p "$run_dir/ui"
cp -R "$build/VornLauncher.app/Contents/Resources/ui/." "$run_dir/ui/"
cp "$run_dir/ca.pem" "$run_dir/ui/cacert.pem"

# The sample's accounts: name and password of each.
sed -n 's/.*"name": *"\([^"]*\)", *"password": *"\([^"]*\)".*/\1 \2/p' "$config" | while read -r name password; do
  echo "Sign in with the sample account: name \"$name\", password \"$password\"."
done

# The self-update is not asked for: the setup host is the production one, and the sample's
# launcher image would replace this launcher.
"${detached[@]}" "$launcher" --uiurl "$run_dir/ui" --service-url "$service_url" --update-check-url "$update_check_url" \
  --skip-version-check "$@" &
launcher_pid=$!
echo "launcher pid: $launcher_pid"
wait_launcher
if [ "$launcher_status" -eq 0 ] && [ -n "$interrupted" ]; then exit "$interrupted"; fi
exit "$launcher_status"
