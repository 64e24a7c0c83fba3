#!/usr/bin/env bash
# The farm test: starts a one-node Slurm cluster on this machine (controller and compute node
# at once, no systemd), renders a short animated sequence through scripts/slurm-render.sh in
# chunks, checks that every frame equals one machine's render of the whole sequence, then
# re-queues a chunk whose frame was lost and checks that only that frame is rendered again.
# Stops whatever daemons it started. Debian, as root.
# Usage: scripts/test-slurm.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
render=$(realpath "${1:?usage: scripts/test-slurm.sh BUILD_DIR}/bin/corvala-render")
scripts/install-deps.sh slurm

work=$(mktemp -d /tmp/corvala-slurm.XXXXXX)
chmod 755 "$work"

started_munge=
stop_cluster() {
  local pid_file pid
  for pid_file in "$work/slurmd.pid" "$work/slurmctld.pid"; do
    if [ -s "$pid_file" ]; then
      pid=$(cat "$pid_file")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
  done
  if [ -n "$started_munge" ]; then
    kill "$(cat /run/munge/munged.pid)" 2>/dev/null || true
  fi
}
fail() {
  echo "slurm test: $*"
  tail -n 20 "$work"/log/*.log "$work/out logs"/*.out 2>/dev/null || true
  exit 1
}
trap 'stop_cluster; rm -rf "$work"' EXIT

# The submission script against a recording sbatch first: what it refuses (one line, status 2,
# nothing submitted), and what it writes for hostile values.
record=$work/record
mkdir -p "$record/bin" "$record/logs with space %A"
cat >"$record/bin/sbatch" <<'END'
#!/usr/bin/env bash
printf '%s\n' "$@" >"$RECORD/arguments"
cp "${@: -1}" "$RECORD/batch.sh"
echo 4242
END
cat >"$record/bin/fake-render" <<'END'
#!/usr/bin/env bash
printf '%s\n' "$@" >"$RECORD/rendered"
END
chmod +x "$record/bin/sbatch" "$record/bin/fake-render"
submit() { RECORD=$record PATH=$record/bin:$PATH scripts/slurm-render.sh "$@"; }
refused() {  # refused MESSAGE ARGUMENTS...: one line naming MESSAGE, status 2, nothing submitted
  local message=$1 status=0
  shift
  rm -f "$record/arguments"
  submit "$@" >/dev/null 2>"$record/errors" || status=$?
  [ "$status" = 2 ] && [ "$(wc -l <"$record/errors")" = 1 ] &&
    grep -qF -- "$message" "$record/errors" && [ ! -e "$record/arguments" ] ||
    { echo "slurm test: $* gave status $status:"; cat "$record/errors"; exit 1; }
}
injected=$work/injected
newline_folder=$record/$'logs\ntouch '$injected
mkdir -p "$newline_folder"
refused "holds a line break" --render fake-render --log-folder "$newline_folder" -- --frames 3
refused "is not a folder" --render fake-render --log-folder "$record/missing" -- --frames 3
refused "is not a program on the PATH" --render no-such-renderer -- --frames 3
refused "--chunk-size needs a value" --chunk-size
refused "--frames is given twice" --render fake-render -- --frames 3 --frames 5
refused "is not a positive integer" --chunk-size 0 --render fake-render -- --frames 3
# Hostile values: a log folder with a space and a %, a renderer option with a line break and a
# command in it. The batch script runs them as values; the threads are capped at 1024.
hostile=$'a b\n$(touch '$injected')'
submit --render fake-render --log-folder "$record/logs with space %A" --chunk-size 2 \
  -- --frames 5 --out "$hostile" >/dev/null || fail "a hostile but valid submission failed"
grep -qxF -- "--output=$record/logs with space %%A/slurm-%A_%a.out" "$record/arguments" ||
  fail "the log folder did not reach sbatch as one argument: $(cat "$record/arguments")"
RECORD=$record SLURM_ARRAY_TASK_ID=2 SLURM_CPUS_PER_TASK=2048 bash "$record/batch.sh"
[ ! -e "$injected" ] || fail "a value ran as a command"
[ "$(cat "$record/rendered")" = "$(printf '%s\n' --frames 5 --out "$hostile" --chunk 5-5 \
  --skip-existing --threads 1024)" ] || fail "the task ran another command: $(cat "$record/rendered")"
echo "slurm-render.sh: bad options refused in one line; hostile values stay values"

# Authentication: the machine's munged if one answers, else one of our own.
if ! munge -n 2>/dev/null | unmunge >/dev/null 2>&1; then
  mkdir -p /run/munge && chown munge:munge /run/munge
  runuser -u munge -- /usr/sbin/munged
  started_munge=1
  for _ in $(seq 50); do munge -n 2>/dev/null | unmunge >/dev/null 2>&1 && break; sleep 0.1; done
fi

# The cluster: this host, its cores and most of its memory, on ports of its own so that it
# never meets another cluster's daemons.
host=$(hostname -s)
memory=$(awk '/^MemTotal/ { print int($2 / 1024 * 0.9) }' /proc/meminfo)
mkdir -p "$work/state" "$work/spool" "$work/log" "$work/out logs" "$work/frames"
export SLURM_CONF=$work/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=corvala-test
SlurmctldHost=$host
SlurmctldPort=16817
SlurmdPort=16818
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/log/ctld.log
SlurmdLogFile=$work/log/d.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
NodeName=$host CPUs=$(nproc) RealMemory=$memory State=UNKNOWN
PartitionName=main Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld -f "$SLURM_CONF"
slurmd -f "$SLURM_CONF"
for _ in $(seq 100); do
  if sinfo -h -o %t 2>/dev/null | grep -qx idle; then break; fi
  sleep 0.2
done
sinfo -h -o %t | grep -qx idle || fail "the node did not come up"

# A short animated sequence through a panorama, numbered from 1001: seven frames in chunks of
# three (the last chunk short), and the same sequence on one machine.
(cd "$work" && "$render" --lens environmentLense --size 256x128 --out pano.exr >/dev/null)
options=(--env "$work/pano.exr" --size 96x96 --frames 1001-1007 --yaw 0:90 --fov 150:220
  --exposure 0.5:-0.5 --out "$work/frames/dome.png")
started=$SECONDS
job=$(scripts/slurm-render.sh --render "$render" --chunk-size 3 --log-folder "$work/out logs" --wait \
  -- "${options[@]}") || fail "the job array failed"
echo "job array $job: 3 tasks in $((SECONDS - started)) s"
whole=("${options[@]}")
whole[-1]=$work/whole.png  # --out
"$render" "${whole[@]}" >/dev/null
for n in $(seq 1001 1007); do
  cmp -s "$work/frames/dome.$n.png" "$work/whole.$n.png" ||
    fail "frame $n from the farm differs from one machine's"
done
[ "$(ls "$work/frames" | wc -l)" = 7 ] || fail "the farm wrote other files: $(ls "$work/frames")"

# A re-queued chunk renders only the frame that was lost.
rm "$work/frames/dome.1005.png"
touch -d '2000-01-01' "$work/frames/dome.1004.png"
scripts/slurm-render.sh --render "$render" --chunk-size 3 --log-folder "$work/out logs" --wait \
  -- "${options[@]}" >/dev/null || fail "the second job array failed"
cmp -s "$work/frames/dome.1005.png" "$work/whole.1005.png" || fail "frame 1005 was not rendered again"
[ "$(stat -c %Y "$work/frames/dome.1004.png")" = "$(date -d '2000-01-01' +%s)" ] ||
  fail "frame 1004 was rendered again"
grep -q "1 frame, 2 already there" "$work/out logs"/*.out || fail "no task reported the frames it left"
echo "Slurm: 7 frames in 3 chunks equal one machine's; a re-queued chunk rendered only its lost frame"

# The same sequence as one lossless video: three chunk files, joined by a job that waits for
# them, decode to one machine's frames.
video=("${options[@]}")
video[-1]=$work/video/dome.mkv  # --out
mkdir -p "$work/video"
scripts/slurm-render.sh --render "$render" --chunk-size 3 --log-folder "$work/out logs" --wait \
  -- "${video[@]}" >/dev/null || fail "the video's jobs failed"
[ -f "$work/video/dome.mkv" ] || fail "the chunks were not joined: $(ls "$work/video")"
ffmpeg -nostdin -loglevel error -i "$work/video/dome.mkv" -fps_mode passthrough -f rawvideo \
  -pix_fmt rgb24 "$work/farm.rgb"
whole_video=("${whole[@]}")
whole_video[-1]=$work/whole.mkv
"$render" "${whole_video[@]}" >/dev/null
ffmpeg -nostdin -loglevel error -i "$work/whole.mkv" -fps_mode passthrough -f rawvideo \
  -pix_fmt rgb24 "$work/whole.rgb"
cmp -s "$work/farm.rgb" "$work/whole.rgb" || fail "the farm's video differs from one machine's"
echo "Slurm: a video in 3 chunk files, joined by a job waiting for them, equals one machine's"
