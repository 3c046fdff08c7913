#!/bin/sh
# Makes the corpus's media with the system's ffmpeg: 3 s of a test pattern and a tone at 160x120
# (the ad 2 s of another pattern), as MP4 (H.264/AAC, moov first), WebM (VP8/Opus), FLV
# (H.264/AAC), HLS (a master over two variants of MPEG-TS segments) and DASH (two video
# representations, one audio). Skipped when OUT's stamp says this script and this ffmpeg made it.
# usage: make_media.sh OUT
set -eu
out=$1
stamp="$(cat "$0" | sha256sum | cut -c1-16) $(ffmpeg -hide_banner -version | head -n 1)"
if [ -f "$out/.stamp" ] && [ "$(cat "$out/.stamp")" = "$stamp" ]; then
  echo "media up to date in $out"
  exit 0
fi
start=$(date +%s.%N)
rm -rf "$out"
mkdir -p "$out/hls" "$out/dash"
ff="ffmpeg -nostdin -hide_banner -loglevel error -y -threads 2"
src="-f lavfi -i testsrc=size=160x120:rate=15:duration=3 -f lavfi -i sine=frequency=440:duration=3"
x264="-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 15"
aac="-c:a aac -b:a 48k"
# Two video renditions of one source: the picture and a smaller copy.
two="-filter_complex [0:v]split=2[a][b];[b]scale=96:72[s] -map [a] -map [s]"

$ff $src $x264 $aac -movflags +faststart "$out/clip.mp4"
$ff $src -c:v libvpx -deadline realtime -cpu-used 8 -b:v 200k -c:a libopus -b:a 32k \
  "$out/clip.webm"
$ff $src $x264 $aac -f flv "$out/clip.flv"
$ff -f lavfi -i testsrc2=size=160x120:rate=15:duration=2 -f lavfi -i sine=frequency=880:duration=2 \
  $x264 $aac -movflags +faststart "$out/ad.mp4"
$ff $src $two -map 1:a -map 1:a $x264 -b:v:0 300k -b:v:1 120k $aac \
  -f hls -hls_time 1 -hls_playlist_type vod -hls_segment_type mpegts \
  -var_stream_map "v:0,a:0 v:1,a:1" -master_pl_name master.m3u8 \
  -hls_segment_filename "$out/hls/v%v/seg%d.ts" "$out/hls/v%v/index.m3u8"
$ff $src $two -map 1:a $x264 -b:v:0 300k -b:v:1 120k $aac \
  -f dash -seg_duration 1 -use_template 1 -use_timeline 0 \
  -adaptation_sets "id=0,streams=v id=1,streams=a" "$out/dash/manifest.mpd"

# The master must name both variants with what players choose by.
for field in BANDWIDTH= RESOLUTION=160x120 RESOLUTION=96x72 CODECS=; do
  grep -q "$field" "$out/hls/master.m3u8" || { echo "master.m3u8 lacks $field" >&2; exit 1; }
done
[ "$(grep -c '<Representation' "$out/dash/manifest.mpd")" -ge 3 ] ||
  { echo "manifest.mpd lacks representations" >&2; exit 1; }
printf '%s' "$stamp" >"$out/.stamp"
echo "media made in $out in $(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $start }")s"
