# Timing helpers the whole-command benchmarks share; sourced, with $work set to a scratch folder.

# one COMMAND...: "SECONDS MEGABYTES" of one run (its errors shown if it fails)
one() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/errors" || {
    cat "$work/errors" >&2
    return 1
  }
  read -r took kilobytes <"$work/time"
  echo "$took $((kilobytes / 1024))"
}
# The middle of three numbers, one a line.
median() { sort -n | sed -n 2p; }
