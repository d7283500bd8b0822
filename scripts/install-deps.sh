#!/usr/bin/env bash
# Installs what the project needs on Debian bookworm. Idempotent: does nothing when all is present.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  g++ cmake make pkg-config git
  libgtest-dev libgmock-dev openssl
  libdnnl-dev libopenblas-dev liblapacke-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev ffmpeg mkvtoolnix
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  libsdl2-dev libsdl2-ttf-dev libfreetype-dev libstb-dev libjpeg-dev
  xvfb xauth xfonts-base
)

missing=()
# npm may come from Node.js's own package; take Debian's only when there is none.
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The UI font: Roboto Mono Medium from the npm registry (version pinned), checked against the file's checksum in
# that package; a missing or damaged copy is (re)installed.
FONT=data/Roboto_Mono/RobotoMono-Medium.ttf
FONT_PKG=@expo-google-fonts/roboto-mono@0.4.2
FONT_SHA256=2bee0e92e0676d233ef433273a624e0a19f8665bbb7d12365c3e50a3a749e203
font_ok() { [ -f "$FONT" ] && echo "$FONT_SHA256  $FONT" | sha256sum --check --status; }
if ! font_ok; then
  [ ! -e "$FONT" ] || echo "Replacing damaged $FONT"
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent "$FONT_PKG" >/dev/null && tar xzf ./*.tgz)
  mkdir -p "$(dirname "$FONT")"
  src=$(find "$tmp/package" -name 'RobotoMono_500Medium.ttf' | head -n 1)
  [ -n "$src" ] || { echo "font RobotoMono_500Medium.ttf not found in $FONT_PKG" >&2; exit 1; }
  cp "$src" "$FONT"
  rm -rf "$tmp"
  font_ok || { echo "$FONT from $FONT_PKG does not match its pinned checksum" >&2; exit 1; }
fi
