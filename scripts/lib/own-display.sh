# Sourced by the benchmarks. start_own_display: an X server of the benchmark's own (Xvfb) for as
# long as the script runs. Sets DISPLAY and adds the server's pid to the caller's `pids`, which the
# caller's clean-up ends; uses the caller's folder `$work`.
start_own_display() {
  local display
  mkfifo "$work/display"
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
  pids+=($!)
  read -r display <"$work/display"
  export DISPLAY=":$display"
}
