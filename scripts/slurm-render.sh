#!/usr/bin/env bash
# Submits a corvala-render sequence to Slurm as a job array: one task per chunk of frames, each
# running the same command line with its own --chunk, and --skip-existing so that a re-queued
# task renders only the frames still missing.
#
# Usage: scripts/slurm-render.sh [--chunk-size N] [--render PROGRAM] [--log-folder DIR]
#            [--wait] [--sbatch OPTION]... -- RENDER-OPTIONS...
#   RENDER-OPTIONS   corvala-render's own options; --frames N or FIRST-LAST names the sequence
#   --chunk-size N   frames per task (default 10)
#   --render PROGRAM the renderer, as the nodes see it (default: corvala-render on the PATH)
#   --log-folder DIR where each task's output goes, slurm-JOB_TASK.out (default: here)
#   --wait           return when every task has ended; fails if any failed
#   --sbatch OPTION  passed to sbatch as it stands, e.g. --sbatch --partition=render or
#                    --sbatch --cpus-per-task=8 (each task renders on the CPUs it is given)
# Prints the id of each array submitted. File names among RENDER-OPTIONS should be absolute, or relative to a
# folder every node shares: tasks start in the folder this script was run from.
set -euo pipefail

chunk_size=10
render=corvala-render
log_folder=.
wait=()
sbatch_options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --chunk-size) chunk_size=$2; shift 2 ;;
    --render) render=$2; shift 2 ;;
    --log-folder) log_folder=$2; shift 2 ;;
    --wait) wait=(--wait); shift ;;
    --sbatch) sbatch_options+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) echo "slurm-render.sh: unknown option $1 (the renderer's options go after --)" >&2; exit 2 ;;
  esac
done
if ! [[ $chunk_size =~ ^[1-9][0-9]{0,7}$ ]]; then
  echo "slurm-render.sh: --chunk-size: \"$chunk_size\" is not a positive integer" >&2
  exit 2
fi

# The sequence, from the renderer's own --frames (the last one given counts, as it does there).
frames=1
threads=(--threads '"${SLURM_CPUS_PER_TASK:-${SLURM_CPUS_ON_NODE:-1}}"')
arguments=("$@")
for ((i = 0; i < ${#arguments[@]}; ++i)); do
  case "${arguments[i]}" in
    --frames) frames=${arguments[i + 1]:-} ;;
    --frames=*) frames=${arguments[i]#--frames=} ;;
    --threads | --threads=*) threads=() ;;  # the command line's own count
    --chunk | --chunk=*)
      echo "slurm-render.sh: each task gets its own --chunk; give the sequence with --frames" >&2
      exit 2 ;;
  esac
done
if [[ $frames =~ ^([0-9]{1,8})-([0-9]{1,8})$ ]]; then
  first=$((10#${BASH_REMATCH[1]})) last=$((10#${BASH_REMATCH[2]}))
elif [[ $frames =~ ^[0-9]{1,8}$ ]]; then
  first=1 last=$((10#$frames))
else
  echo "slurm-render.sh: --frames: \"$frames\" is not N or FIRST-LAST" >&2
  exit 2
fi
if [ "$last" -lt "$first" ]; then
  echo "slurm-render.sh: --frames: \"$frames\" ends before it starts" >&2
  exit 2
fi
if [[ $render == */* ]]; then render=$(realpath "$render"); else render=$(command -v "$render"); fi
tasks=$(((last - first + chunk_size) / chunk_size))

# A cluster takes arrays of at most MaxArraySize tasks (1001 by default): a longer sequence is
# submitted as several arrays, each starting where the last one ended.
max_array=$(scontrol show config 2>/dev/null | awk '$1 == "MaxArraySize" { print $3 }')
if ! [[ ${max_array:-} =~ ^[1-9][0-9]*$ ]]; then max_array=1001; fi
batch=$(mktemp)
trap 'rm -f "$batch"' EXIT
for ((offset = 0; offset < tasks; offset += max_array)); do
  count=$((tasks - offset < max_array ? tasks - offset : max_array))
  {
    echo '#!/usr/bin/env bash'
    echo "#SBATCH --job-name=corvala-render"
    echo "#SBATCH --array=0-$((count - 1))"
    echo "#SBATCH --output=$(realpath "$log_folder")/slurm-%A_%a.out"
    echo 'set -euo pipefail'
    echo "first=\$(($first + ($offset + SLURM_ARRAY_TASK_ID) * $chunk_size))"
    echo "last=\$((first + $chunk_size - 1 < $last ? first + $chunk_size - 1 : $last))"
    printf 'exec %q' "$render"
    printf ' %q' "$@"
    echo " --chunk \"\$first-\$last\" --skip-existing ${threads[*]}"
  } >"$batch"
  sbatch --parsable "${wait[@]}" "${sbatch_options[@]}" "$batch"
done
