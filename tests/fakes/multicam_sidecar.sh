#!/bin/sh
# A stand-in for the multi-camera job's node scripts, run as "sh <sidecar>/<script>.mjs ..." with
# this file linked in under each script's name. What each does comes from MULTICAM_SCENARIO,
# words of the form edit=..., render=..., xml=..., premiere=... (see the cases below). Each start
# leaves its arguments, one a line, in $FAKE_DIR/<script>.args.
script=$(basename "$0" .mjs)
printf '%s\n' "$@" > "$FAKE_DIR/$script.args"

word() {  # the value of "$1=" in the scenario, or "ok"
  v=$(printf '%s\n' "$MULTICAM_SCENARIO" | tr '[:blank:]' '\n' | sed -n "s/^$1=//p" | head -n 1)
  printf '%s' "${v:-ok}"
}
value_of() {  # the value after flag $1 among the rest
  flag="$1"; shift
  while [ $# -gt 0 ]; do
    if [ "$1" = "$flag" ]; then printf '%s' "$2"; return; fi
    shift
  done
}

case "$script" in
  anglecut_edit)
    files=$(value_of --files "$@")
    out=$(value_of --out "$@")
    first=${files%%,*}
    second=$(printf '%s' "$files" | cut -d, -f2)
    rows='"sync":[{"id":"S1","offset_ms":0,"drift_ppm":0,"confidence":0.9,"verdict":"synced"},{"id":"S2","offset_ms":1500,"drift_ppm":1,"confidence":0.8,"verdict":"synced"},{"id":"S9","offset_ms":1,"verdict":"synced"}]'
    case "$(word edit)" in
      ok)
        printf '{"v":2,"timebase":{"fps":30,"unit":"ms"},"sources":[{"id":"a","localPath":"%s"},{"id":"b","localPath":"%s"},{"id":"x","localPath":"/elsewhere/x.mov"},{"id":"y"}],"clips":[]}' \
          "$first" "$second" > "$out"
        printf 'progress\n__ANGLECUT_EDIT__ {"ok":true,%s,"left_out":[],"tightened":{"cuts":3,"removed_s":1.5},"speaker_aware":false,"timings_s":{"sync":1.5,"plan":0.5,"edit":2}}\n' "$rows"
        ;;
      nodoc) printf '__ANGLECUT_EDIT__ {"ok":true}\n' ;;
      baddoc) printf '{"v":' > "$out"; printf '__ANGLECUT_EDIT__ {"ok":true}\n' ;;
      silent)
        echo "opened $first" >&2
        echo "second line" >&2
        echo "last line about $second" >&2
        printf '__ANGLECUT_EDIT__ not json\n'
        exit 1
        ;;
      invalid) printf '__ANGLECUT_EDIT__ {"ok":false,"refused":"invalid-edit"}\n' ;;
      notsynced)
        printf '__ANGLECUT_EDIT__ {"ok":false,"refused":"not-synced",%s,"left_out":[{"id":"S2","why":"nothing in common with %s"},{"id":"S9","why":"x"}]}\n' "$rows" "$second"
        ;;
      error) printf '__ANGLECUT_EDIT__ {"ok":false,"error":"could not read %s..."}\n' "$first" ;;
      noreason) printf '__ANGLECUT_EDIT__ {"ok":"true","error":7}\n' ;;
      paths)
        # Every text of the answer names a path.
        p="$first"
        printf '__ANGLECUT_EDIT__ {"ok":true,"sync":[{"id":"S1","verdict":"%s","why":"%s","offset_ms":"%s"},{"id":"S2","verdict":"/etc/passwd","why":"file:///home/me/x.mov"}],"left_out":[{"id":"M1","role":"%s","why":"at /home/me/secret/a.wav","verdict":"%s"}],"mic_reads":[{"id":"%s"}],"timings_s":{"sync":"%s"},"mic_backup":{"limits":"%s","fallbacks":[{"for":"M1","camera":"S1"}]}}\n' \
          "$p" "$p" "$p" "$p" "$p" "$p" "$p" "$p"
        ;;
      huge)
        printf '__ANGLECUT_EDIT__ {"ok":true,"pad":"'
        head -c 31457280 /dev/zero | tr '\0' 'a'
        printf '"}\n'
        ;;
      hang) exec sleep 600 ;;
    esac
    ;;
  render_program)
    out=$(value_of --out "$@")
    dir=$(dirname "$out")
    extra=""
    case "$(word xml)" in
      inside) echo '<xmeml/>' > "$dir/own.xml"; extra=",\"premiere\":{\"ok\":true,\"xml\":\"$dir/own.xml\"}" ;;
      escape) extra=",\"premiere\":{\"ok\":true,\"xml\":\"$dir/../../x.xml\"}"; echo '<xmeml/>' > "$dir/../../x.xml" ;;
      link) echo '<xmeml/>' > "$FAKE_DIR/outside.xml"; ln -s "$FAKE_DIR/outside.xml" "$dir/linked.xml"
            extra=",\"premiere\":{\"ok\":true,\"xml\":\"$dir/linked.xml\"}" ;;
      outside) echo '<xmeml/>' > "$FAKE_DIR/outside.xml"; extra=",\"premiere\":{\"ok\":true,\"xml\":\"$FAKE_DIR/outside.xml\"}" ;;
      notok) echo '<xmeml/>' > "$dir/own.xml"; extra=",\"premiere\":{\"ok\":false,\"xml\":\"$dir/own.xml\"}" ;;
    esac
    case "$(word srt)" in
      inside) printf '1\n00:00:00,000 --> 00:00:01,000\nhi\n' > "$dir/cut.srt"; extra="$extra,\"interchange\":{\"srt\":\"$dir/cut.srt\"}" ;;
      outside) extra="$extra,\"interchange\":{\"srt\":\"/etc/hostname\"}" ;;
      folder) mkdir "$dir/cut.srt"; extra="$extra,\"interchange\":{\"srt\":\"$dir/cut.srt\"}" ;;
    esac
    case "$(word render)" in
      ok)
        cp "$FAKE_CUT" "$out"
        printf '__PROGRAM_RENDER__ {"ok":true,"verify":{"duration_s":1.0},"mix":{"out_lufs":-16.2},"render":{"captions_burned":false},"timings_s":3.5%s}\n' "$extra"
        ;;
      nofile) printf '__PROGRAM_RENDER__ {"ok":true}\n' ;;
      error) printf '__PROGRAM_RENDER__ {"ok":false,"error":"disk full writing %s.."}\n' "$out" ;;
      problems) printf '__PROGRAM_RENDER__ {"ok":false,"problems":["c2: its picture is not on this computer.",3]}\n' ;;
      silent) exit 2 ;;
    esac
    ;;
  premiere_xml)
    out=$(value_of --out "$@")
    case "$(word premiere)" in
      ok) echo '<xmeml/>' > "$out"; printf '__PREMIERE_XML__ {"ok":true}\n' ;;
      fail) echo "no" >&2; exit 1 ;;
      nofile) printf '__PREMIERE_XML__ {"ok":true}\n' ;;
      hang) exec sleep 600 ;;
    esac
    ;;
esac
exit 0
