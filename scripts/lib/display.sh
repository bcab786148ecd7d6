# Sourced by the scripts: gives the tests and the launcher an X display when there is none,
# through a private Xvfb that ends with the calling script (vorn_display_stop, run at exit).
# The server picks a free display number itself (-displayfd), so scripts started side by side
# never end up on one server; -noreset keeps it from resetting each time its last client leaves,
# since a client that connects during a reset is refused.
vorn_display_stop() {
  if [ -n "${vorn_xvfb_pid:-}" ]; then
    kill "$vorn_xvfb_pid" 2>/dev/null || true
    wait "$vorn_xvfb_pid" 2>/dev/null || true
    vorn_xvfb_pid=
  fi
}
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null 2>&1; then
  vorn_display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$vorn_display_file" >/dev/null 2>&1 &
  vorn_xvfb_pid=$!
  trap vorn_display_stop EXIT
  # Up to a minute: a loaded machine starts the server slowly.
  for _ in $(seq 600); do
    [ "$(wc -l < "$vorn_display_file")" -ge 1 ] && break
    kill -0 "$vorn_xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  vorn_display_number=$(sed -n 1p "$vorn_display_file")
  rm -f "$vorn_display_file"
  if [ -n "$vorn_display_number" ]; then
    export DISPLAY=":$vorn_display_number"
  else
    echo "display.sh: Xvfb did not start" >&2
    vorn_display_stop
  fi
fi
