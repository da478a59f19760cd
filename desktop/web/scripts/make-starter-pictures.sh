#!/usr/bin/env bash
# Draws the three starter pictures of the chat images section (baseline JPEG, 512 px wide)
# into src/assets/starter/. They are committed; run this only to redraw them. Needs
# ImageMagick's convert (Debian package imagemagick).
set -euo pipefail
out="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/src/assets/starter"
convert_bin="${CONVERT:-/usr/bin/convert}"
mkdir -p "$out"

# An isometric block with its top at (x, y), half-width w, depth h, in three shades.
cube() {
  local x=$1 y=$2 w=$3 h=$4 top=$5 left=$6 right=$7
  local q=$((w / 2))
  printf "fill %s polygon %d,%d %d,%d %d,%d %d,%d " "$top" "$x" "$y" $((x + w)) $((y + q)) "$x" $((y + 2 * q)) $((x - w)) $((y + q))
  printf "fill %s polygon %d,%d %d,%d %d,%d %d,%d " "$left" $((x - w)) $((y + q)) "$x" $((y + 2 * q)) "$x" $((y + 2 * q + h)) $((x - w)) $((y + q + h))
  printf "fill %s polygon %d,%d %d,%d %d,%d %d,%d " "$right" "$x" $((y + 2 * q)) $((x + w)) $((y + q)) $((x + w)) $((y + q + h)) "$x" $((y + 2 * q + h))
}

save() {
  "$convert_bin" "$@" -strip -interlace none -sampling-factor 4:2:0 -quality 82 "JPEG:$dst"
}

# Services on an isometric grid, joined by their calls.
draw="stroke none "
draw+="stroke #5d7a8c stroke-width 3 line 118,120 256,64 line 256,64 394,120 line 118,120 256,176 line 394,120 256,176 stroke none "
draw+="$(cube 256 34 46 30 '#7fc8a9' '#4d9a7b' '#3a7a61')"
draw+="$(cube 118 90 40 26 '#f0b36b' '#c7843f' '#a3692f')"
draw+="$(cube 394 90 40 26 '#8fb4f0' '#5a82c7' '#4566a3')"
draw+="$(cube 256 146 40 26 '#e98b8b' '#bd5c5c' '#994848')"
draw+="fill #ffffff circle 187,92 190,92 circle 325,92 328,92 circle 187,148 190,148 circle 325,148 328,148 "
dst="$out/iso-microservices.jpg"
save -size 512x213 gradient:'#1d2733-#0f151b' -draw "$draw"

# Stages of a pipeline from commit to release, the last one still running.
draw="stroke none "
colors=('#4d9a7b' '#4d9a7b' '#4d9a7b' '#c7843f')
for i in 0 1 2 3; do
  x=$((40 + i * 116))
  draw+="fill ${colors[$i]} roundrectangle $x,110 $((x + 84)),178 14,14 "
  if [ "$i" -lt 3 ]; then
    draw+="fill #9fb3c2 polygon $((x + 92)),136 $((x + 104)),144 $((x + 92)),152 "
  fi
done
for i in 0 1 2; do
  x=$((40 + i * 116))
  draw+="stroke #ffffff stroke-width 6 fill none polyline $((x + 28)),146 $((x + 39)),157 $((x + 58)),132 stroke none "
done
draw+="fill none stroke #ffffff stroke-width 6 arc $((388 + 24)),120 $((388 + 60)),156 200,470 stroke none "
draw+="fill #2c3a46 roundrectangle 40,214 472,226 6,6 fill #7fc8a9 roundrectangle 40,214 400,226 6,6 "
draw+="fill #2c3a46 roundrectangle 40,56 200,66 5,5 fill #2c3a46 roundrectangle 40,76 140,86 5,5 "
dst="$out/cicd-pipeline.jpg"
save -size 512x288 gradient:'#18222b-#0d1217' -draw "$draw"

# An editor with code beside a conversation with the assistant.
draw="stroke none fill #232e38 roundrectangle 28,32 300,256 12,12 fill #2f3d4a roundrectangle 28,32 300,56 12,12 "
draw+="fill #e98b8b circle 46,44 51,44 fill #f0b36b circle 62,44 67,44 fill #7fc8a9 circle 78,44 83,44 "
widths=(150 200 120 220 90 180 140 210 110)
inks=('#8fb4f0' '#7fc8a9' '#f0b36b' '#c3ccd4' '#8fb4f0' '#c3ccd4' '#e98b8b' '#7fc8a9' '#c3ccd4')
for i in "${!widths[@]}"; do
  y=$((74 + i * 19))
  indent=$(( (i % 3) * 16 ))
  draw+="fill ${inks[$i]} roundrectangle $((48 + indent)),$y $((48 + indent + widths[$i])),$((y + 8)) 4,4 "
done
draw+="fill #3a5a78 roundrectangle 324,48 484,112 14,14 fill #c3ccd4 roundrectangle 340,64 460,72 4,4 roundrectangle 340,84 430,92 4,4 "
draw+="fill #4d9a7b roundrectangle 344,132 484,212 14,14 fill #eaf5ef roundrectangle 360,148 468,156 4,4 roundrectangle 360,168 450,176 4,4 roundrectangle 360,188 420,196 4,4 "
draw+="fill #f0b36b circle 334,236 350,236 fill #8fb4f0 circle 470,236 486,236 "
dst="$out/ai-pair-programming.jpg"
save -size 512x288 gradient:'#1b2530-#10161c' -draw "$draw"

"$convert_bin" -version >/dev/null
echo "wrote $out"
