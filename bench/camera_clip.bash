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

# face_text_clip MINUTES [SIZE [OPENING]]: writes facetext.mp4 in the current folder: twenty
# seconds of the talking head (the face photograph, drifting, fresh grain on every frame), then a
# cut to twenty seconds of the textured picture panning (OPENING "texture": the pan first, then
# the head), both under two caption lines (DejaVu Sans, a new pair every 4 s), SIZE (1920x1080 by
# default; 1080x1920 for a portrait clip) at 30 frames a second, with sound (pink noise and a
# tone, two seconds of silence every ten); forty seconds encoded once and repeated to about
# MINUTES minutes without re-encoding, a key frame every two seconds.
face_text_clip() {
  local minutes="$1" size="${2:-1920x1080}" opening="${3:-face}"
  local w="${size%x*}" h="${size#*x}" order="[face][tex]"
  [ "$opening" = texture ] && order="[tex][face]"
  local font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
  [ -f "$FACE_CLIP_PHOTO" ] || { echo "face_text_clip: no photograph at $FACE_CLIP_PHOTO" >&2; return 1; }
  [ -f "$font" ] || { echo "face_text_clip: no font at $font" >&2; return 1; }
  local captions="" i
  for i in $(seq 0 9); do
    captions+=",drawtext=fontfile=$font:text='Caption number $((i + 1)) of the talk':fontsize=54:fontcolor=white:box=1:boxcolor=black@0.5:x=(w-tw)/2:y=h-180:enable='between(t,$((4 * i)),$((4 * i + 4)))'"
    captions+=",drawtext=fontfile=$font:text='Second line $((i + 1)), smaller':fontsize=40:fontcolor=yellow:x=(w-tw)/2:y=h-110:enable='between(t,$((4 * i)),$((4 * i + 4)))'"
  done
  ffmpeg -nostdin -v error -y -loop 1 -framerate 30 -i "$FACE_CLIP_PHOTO" \
    -f lavfi -i "nullsrc=s=96x54:r=30,geq=lum='random(1)*255':cb='128+60*sin(X/5)':cr='128+60*cos(Y/4)',trim=end_frame=1,scale=3840:2160:flags=bicubic,loop=loop=599:size=1,setpts=N/30/TB" \
    -f lavfi -i "anoisesrc=color=pink:amplitude=0.2:sample_rate=48000:duration=40" \
    -f lavfi -i "sine=frequency=220:sample_rate=48000:duration=40" \
    -filter_complex "[0:v]scale=2000:2000:flags=bicubic,crop=$w:$h:'40+40*sin(2*PI*t/9)':'60+40*sin(2*PI*t/6)',trim=duration=20,setpts=PTS-STARTPTS,fps=30,noise=alls=6:allf=t+u,format=yuv420p[face];[1:v]crop=$w:$h:'100+60*t':'(ih-oh)/2',noise=alls=6:allf=t+u,format=yuv420p[tex];${order}concat=n=2:v=1:a=0,format=yuv420p${captions}[v];[2:a][3:a]amix=inputs=2,volume='if(lt(mod(t\,10)\,8)\,1\,0)':eval=frame,aformat=channel_layouts=stereo[a]" \
    -map "[v]" -map "[a]" -t 40 -c:v libx264 -preset veryfast -crf 22 -g 60 -c:a aac -b:a 128k facetextpart.mp4
  local parts=$(( (minutes * 60 + 39) / 40 ))
  for _ in $(seq "$parts"); do echo "file 'facetextpart.mp4'"; done >facetextlist.txt
  ffmpeg -nostdin -v error -y -f concat -safe 0 -i facetextlist.txt -c copy facetext.mp4
}

# footage_kind: the footage FOOTAGE asks for: "faces" (the default: face_text_clip's talking head,
# pan, captions and sound) or "pattern" (ffmpeg's test patterns and a tone, as the export and
# sprite benches ran before, to set figures beside older ones); stops the script on anything else.
footage_kind() {
  case "${FOOTAGE:-faces}" in
    faces | pattern) echo "${FOOTAGE:-faces}" ;;
    *) echo "FOOTAGE is faces or pattern, not ${FOOTAGE}" >&2; exit 2 ;;
  esac
}

# sequence_footage SECONDS: the two-layer sequence's sources, at least SECONDS long, in the current
# folder: seq-a.mp4 and seq-b.mp4, 1080x1920 at 30 frames a second, and seq-sound.wav. Faces: the
# portrait face_text_clip twice, a opening on the talking head and b on the pan (so the two
# differ at every time), a's own sound; pattern: testsrc2 and testsrc (x264 ultrafast, a key
# frame every two seconds) and a 330 Hz tone.
sequence_footage() {
  local seconds="$1"
  if [ "$(footage_kind)" = pattern ]; then
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=1080x1920:r=30:d=$seconds" -c:v libx264 -preset ultrafast -g 60 seq-a.mp4
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=s=1080x1920:r=30:d=$seconds" -c:v libx264 -preset ultrafast -g 60 seq-b.mp4
    ffmpeg -nostdin -v error -y -f lavfi -i "sine=f=330:d=$seconds" -ac 2 -c:a pcm_s16le seq-sound.wav
    return
  fi
  local minutes=$(( (seconds + 59) / 60 ))
  face_text_clip "$minutes" 1080x1920 texture
  mv facetext.mp4 seq-b.mp4
  face_text_clip "$minutes" 1080x1920 face
  mv facetext.mp4 seq-a.mp4
  ffmpeg -nostdin -v error -y -i seq-a.mp4 -vn -ac 2 -c:a pcm_s16le seq-sound.wav
}

# sequence_inputs DIR SECONDS: the sequence's inputs for a SECONDS-long plan in DIR (a.mp4, b.mp4,
# mix.wav), the first SECONDS of sequence_footage's, cut without re-encoding.
sequence_inputs() {
  local dir="$1" seconds="$2" f
  mkdir -p "$dir"
  for f in a b; do ffmpeg -nostdin -v error -y -i "seq-$f.mp4" -t "$seconds" -c copy "$dir/$f.mp4"; done
  ffmpeg -nostdin -v error -y -i seq-sound.wav -t "$seconds" -c copy "$dir/mix.wav"
}
