#!/usr/bin/env bash
# Submits a corvala-render sequence to Slurm as a job array: one task per chunk of frames, each
# running the same command line with its own --chunk, and --skip-existing so that a re-queued
# task renders only the frames still missing (or found broken).
#
# Usage: scripts/slurm-render.sh [--chunk-size N] [--render PROGRAM] [--log-folder DIR]
#            [--wait] [--sbatch OPTION]... -- RENDER-OPTIONS...
#   RENDER-OPTIONS   corvala-render's own options; --frames N or FIRST-LAST names the sequence
#   --chunk-size N   frames per task (default 10)
#   --render PROGRAM the renderer, as the nodes see it (default: corvala-render on the PATH)
#   --log-folder DIR where each task's output goes, slurm-JOB_TASK.out (default: here); it
#                    must exist
#   --wait           return when every task has ended; fails if any failed
#   --sbatch OPTION  passed to sbatch as it stands, e.g. --sbatch --partition=render or
#                    --sbatch --cpus-per-task=8 (each task renders on the CPUs it is given)
# With a video output (--out NAME.mp4, .mov or .mkv), each task writes its chunk's own file and
# one more job, waiting for every task to succeed, joins them into NAME (corvala-render --join).
# Prints the id of each array submitted (and of the join). File names among RENDER-OPTIONS should be absolute, or
# relative to a folder every node shares: tasks start in the folder this script was run from.
# Every value reaches the batch script quoted, or sbatch as an argument of its own; anything
# wrong is one line on standard error and status 2, before anything is submitted.
set -euo pipefail

fail() {
  echo "slurm-render.sh: $*" >&2
  exit 2
}
# The value of option $1, which must be there ($# counts what follows the option).
value_of() {
  [ "$2" -ge 2 ] || fail "$1 needs a value"
}

# The most threads the renderer takes.
max_threads=1024
chunk_size=10
render=corvala-render
log_folder=.
wait=()
sbatch_options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --chunk-size) value_of "$1" $#; chunk_size=$2; shift 2 ;;
    --render) value_of "$1" $#; render=$2; shift 2 ;;
    --log-folder) value_of "$1" $#; log_folder=$2; shift 2 ;;
    --wait) wait=(--wait); shift ;;
    --sbatch) value_of "$1" $#; sbatch_options+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) fail "unknown option $(printf %q "$1") (the renderer's options go after --)" ;;
  esac
done
if ! [[ $chunk_size =~ ^[1-9][0-9]{0,7}$ ]]; then
  fail "--chunk-size: $(printf %q "$chunk_size") is not a positive integer"
fi
case "$log_folder" in
  *$'\n'* | *$'\r'*) fail "--log-folder: $(printf %q "$log_folder") holds a line break" ;;
esac
[ -d "$log_folder" ] || fail "--log-folder: $(printf %q "$log_folder") is not a folder"
[ -w "$log_folder" ] || fail "--log-folder: $(printf %q "$log_folder") is not writable"
# (Slurm reads % in a file name as a pattern: a literal one is doubled.)
log_pattern="$(realpath "$log_folder")"
log_pattern="${log_pattern//%/%%}/slurm-%A_%a.out"
if [[ $render == */* ]]; then
  [ -f "$render" ] && [ -x "$render" ] || fail "--render: $(printf %q "$render") is not a program"
  render=$(realpath "$render")
else
  found=$(command -v -- "$render" 2>/dev/null) && [ -f "$found" ] && [ -x "$found" ] ||
    fail "--render: $(printf %q "$render") is not a program on the PATH"
  render=$found
fi

# The sequence, from the renderer's own --frames, given once.
frames=
out=
threads_given=
arguments=("$@")
for ((i = 0; i < ${#arguments[@]}; ++i)); do
  case "${arguments[i]}" in
    --frames | --frames=*)
      [ -z "$frames" ] || fail "--frames is given twice"
      if [ "${arguments[i]}" = --frames ]; then
        [ $((i + 1)) -lt ${#arguments[@]} ] || fail "--frames needs a value"
        frames=${arguments[i + 1]}
      else
        frames=${arguments[i]#--frames=}
      fi
      [ -n "$frames" ] || fail "--frames needs a value" ;;
    --out | --out=*)
      if [ "${arguments[i]}" = --out ]; then
        [ $((i + 1)) -lt ${#arguments[@]} ] || fail "--out needs a value"
        out=${arguments[i + 1]}
      else
        out=${arguments[i]#--out=}
      fi ;;
    --threads | --threads=*) threads_given=1 ;;  # the command line's own count
    --chunk | --chunk=*) fail "each task gets its own --chunk; give the sequence with --frames" ;;
    --skip-existing) ;;
  esac
done
frames=${frames:-1}
if [[ $frames =~ ^([0-9]{1,8})-([0-9]{1,8})$ ]]; then
  first=$((10#${BASH_REMATCH[1]})) last=$((10#${BASH_REMATCH[2]}))
elif [[ $frames =~ ^[0-9]{1,8}$ ]]; then
  first=1 last=$((10#$frames))
else
  fail "--frames: $(printf %q "$frames") is not N or FIRST-LAST"
fi
[ "$last" -ge "$first" ] || fail "--frames: $(printf %q "$frames") ends before it starts"
[ "$last" -ge 1 ] || fail "--frames: $(printf %q "$frames") has no frame"
tasks=$(((last - first + chunk_size) / chunk_size))

# A cluster takes arrays of at most MaxArraySize tasks (1001 by default): a longer sequence is
# submitted as several arrays, each starting where the last one ended.
max_array=$(scontrol show config 2>/dev/null | awk '$1 == "MaxArraySize" { print $3 }' || true)
if ! [[ ${max_array:-} =~ ^[1-9][0-9]*$ ]]; then max_array=1001; fi
batch=$(mktemp)
trap 'rm -f "$batch"' EXIT
arrays=()
for ((offset = 0; offset < tasks; offset += max_array)); do
  count=$((tasks - offset < max_array ? tasks - offset : max_array))
  {
    echo '#!/usr/bin/env bash'
    echo 'set -euo pipefail'
    echo "first=\$(($first + ($offset + SLURM_ARRAY_TASK_ID) * $chunk_size))"
    echo "last=\$((first + $chunk_size - 1 < $last ? first + $chunk_size - 1 : $last))"
    if [ -z "$threads_given" ]; then
      # The CPUs this task was given, up to what the renderer takes.
      echo 'threads=${SLURM_CPUS_PER_TASK:-${SLURM_CPUS_ON_NODE:-1}}'
      echo "threads=\$((threads > $max_threads ? $max_threads : threads < 1 ? 1 : threads))"
    fi
    printf 'exec %q' "$render"
    printf ' %q' "$@"
    printf ' --chunk "$first-$last" --skip-existing'
    if [ -z "$threads_given" ]; then printf ' --threads "$threads"'; fi
    echo
  } >"$batch"
  arrays+=("$(sbatch --parsable --job-name=corvala-render --array="0-$((count - 1))" \
    --output="$log_pattern" "${wait[@]}" "${sbatch_options[@]}" "$batch")")
  echo "${arrays[-1]}"
done

# A video output: the chunks' files joined once every task has succeeded (one task writes the
# video itself).
case "${out,,}" in
  *.mp4 | *.mov | *.mkv) video=1 ;;
  *) video= ;;
esac
if [ -n "$video" ] && [ "$tasks" -gt 1 ]; then
  dependency=afterok
  for array in "${arrays[@]}"; do dependency+=":${array%%;*}"; done
  {
    echo '#!/usr/bin/env bash'
    echo 'set -euo pipefail'
    printf 'exec %q --join --frames %q --out %q\n' "$render" "$first-$last" "$out"
  } >"$batch"
  sbatch --parsable --job-name=corvala-join --dependency="$dependency" \
    --output="${log_pattern/_%a/}" "${wait[@]}" "${sbatch_options[@]}" "$batch"
fi
