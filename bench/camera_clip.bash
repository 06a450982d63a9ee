# Sourced by the picture benches (not a bench itself: run-bench runs bench/*.sh).
# camera_clip MINUTES: writes clip.mp4 in the current folder, forty seconds of camera work over a
# still textured 1080p picture (pan, hold, shake, flicker), encoded once and repeated to about
# MINUTES minutes without re-encoding; sets `reps`, the number of forty-second parts.
camera_clip() {
  local minutes="$1"
  ffmpeg -nostdin -v error -y -f lavfi \
    -i "nullsrc=s=96x54:r=30,geq=lum='random(1)*255':cb='128+60*sin(X/5)':cr='128+60*cos(Y/4)',trim=end_frame=1,scale=3840:2160:flags=bicubic,loop=loop=1199:size=1,setpts=N/30/TB" \
    -vf "crop=1920:1080:'100+150*min(t\,10)+if(between(t\,20\,30)\,20*(random(1)-0.5)\,0)':'540+if(between(t\,20\,30)\,20*(random(2)-0.5)\,0)',eq=brightness='if(gte(t\,30)\,0.1*sin(2*PI*10*t)\,0)':eval=frame,format=yuv420p" \
    -c:v libx264 -preset veryfast -crf 20 -g 60 part.mp4
  reps=$(( (minutes * 60 + 39) / 40 ))
  for _ in $(seq "$reps"); do echo "file 'part.mp4'"; done >list.txt
  ffmpeg -nostdin -v error -y -f concat -safe 0 -i list.txt -c copy clip.mp4
}

# face_clip MINUTES: writes face.mp4 in the current folder, a talking head: the face photograph
# (tests/fixtures/faces) scaled up to fill a 1080p frame with the face some 440 pixels tall, the
# framing drifting slowly and the picture grainy (fresh noise on every frame); forty seconds
# encoded once and repeated to about MINUTES minutes without re-encoding, 30 frames a second.
# The photograph's path is taken when this file is sourced, before the bench moves to its folder.
FACE_CLIP_PHOTO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." 2>/dev/null && pwd)/tests/fixtures/faces/astronaut.jpg"
face_clip() {
  local minutes="$1"
  [ -f "$FACE_CLIP_PHOTO" ] || { echo "face_clip: no photograph at $FACE_CLIP_PHOTO" >&2; return 1; }
  ffmpeg -nostdin -v error -y -loop 1 -framerate 30 -i "$FACE_CLIP_PHOTO" -t 40 \
    -vf "scale=2000:2000:flags=bicubic,crop=1920:1080:'40+40*sin(2*PI*t/9)':'60+40*sin(2*PI*t/6)',noise=alls=6:allf=t+u,format=yuv420p" \
    -c:v libx264 -preset veryfast -crf 22 -g 60 facepart.mp4
  local parts=$(( (minutes * 60 + 39) / 40 ))
  for _ in $(seq "$parts"); do echo "file 'facepart.mp4'"; done >facelist.txt
  ffmpeg -nostdin -v error -y -f concat -safe 0 -i facelist.txt -c copy face.mp4
}

# The sidecar scripts and tools run the ffmpeg and ffprobe found on PATH.
use_path_ffmpeg() {
  TRIMHALL_FFMPEG_BIN="$(command -v ffmpeg)"
  TRIMHALL_FFPROBE_BIN="$(command -v ffprobe)"
  export TRIMHALL_FFMPEG_BIN TRIMHALL_FFPROBE_BIN
}

# camera_clip_folder MINUTES: where the picture benches start: a fresh folder (in `work`, removed
# when the bench exits) moved to, clip.mp4 written in it by camera_clip, and the sidecars pointed
# at PATH's ffmpeg.
camera_clip_folder() {
  work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  cd "$work" || return 1
  camera_clip "$1"
  use_path_ffmpeg
}
