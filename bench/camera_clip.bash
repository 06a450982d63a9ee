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
