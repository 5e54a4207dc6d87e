#!/usr/bin/env bash
# Builds the Debian package from a build tree with CPack and checks it as a
# person installing it would meet it: its name, every file it installs, its
# Depends and Recommends, the desktop entry and AppStream metadata by their
# validators, and the installed nookling's --version and --help, run from a
# throwaway root the package is unpacked into (the libraries it links are the
# system's; nothing of the build tree is used).
#
#   check-package.sh BUILD_DIR VERSION APP_ID ICON_DIR...
#
# Exits 77 (skipped) only where this machine cannot build a Debian package.
set -euo pipefail

build=${1:?usage: check-package.sh BUILD_DIR VERSION APP_ID ICON_DIR...}
version=${2:?}
app_id=${3:?}
shift 3
icon_dirs=("$@")

for tool in cpack dpkg-deb dpkg-shlibdeps dpkg-architecture desktop-file-validate appstreamcli; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is missing, so no Debian package can be built and checked here" \
      "(scripts/install-deps --tests installs it)"
    exit 77
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/nookling-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

arch=$(dpkg-architecture -qDEB_HOST_ARCH)
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; echo "FAIL: cpack could not build the package" >&2; exit 1; }
deb="$scratch/out/nookling_${version}_${arch}.deb"
if [[ ! -f "$deb" ]]; then
  echo "FAIL: no $(basename "$deb"); cpack made: $(ls "$scratch/out")" >&2
  exit 1
fi
echo "built $(basename "$deb")"

# Every file a user needs, and nothing of the tests or the developer tools.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|' >"$scratch/files"
expected=(
  /usr/bin/nookling
  /usr/bin/nookling-backend-setup
  "/usr/share/applications/$app_id.desktop"
  "/usr/share/metainfo/$app_id.metainfo.xml"
  "/usr/share/icons/hicolor/scalable/apps/$app_id.svg"
)
for dir in "${icon_dirs[@]}"; do
  expected+=("/usr/share/icons/hicolor/$dir/apps/$app_id.png")
done
for file in "${expected[@]}"; do
  grep -qx "$file" "$scratch/files" || fail "the package lacks $file"
done
# The modules, in lib/nookling (lib/<arch>/nookling with a multiarch libdir).
module_dir=$(sed -n 's|^\(/usr/lib/\(.*/\)\{0,1\}nookling\)/nookling-postgres\.so$|\1|p' "$scratch/files")
[[ -n "$module_dir" ]] || fail "the package lacks the postgres module"
for module in postgres photo network; do
  grep -qx "$module_dir/nookling-$module.so" "$scratch/files" ||
    fail "the package lacks $module_dir/nookling-$module.so"
done
while read -r file; do
  case "$file" in
  */) ;;
  /usr/bin/nookling-animations | */tst_* | */bench* | *.a | *.h)
    fail "the package holds $file, which is not for users" ;;
  esac
done <"$scratch/files"

# Dependencies: computed from the binaries, plus the plugins Qt loads.
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Depends: $depends"
echo "Recommends: $recommends"
for package in libqt6widgets6 libqt6gui6 libqt6core6 libqt6dbus6 libpq5 libsqlite3-0 libxss1 \
  libicu72 libqt6svg6 qt6-gtk-platformtheme; do
  [[ ", $depends," == *", $package"[\ ,]* ]] || fail "Depends does not name $package"
done
[[ ", $recommends," == *", fonts-noto-color-emoji,"* ]] ||
  fail "Recommends does not name fonts-noto-color-emoji"
[[ $(dpkg-deb -f "$deb" Package) == nookling ]] || fail "the package is not called nookling"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "the package's version is not $version"

# Unpacked into a throwaway root: validators and the installed binary.
root="$scratch/root"
dpkg-deb -x "$deb" "$root"
desktop-file-validate "$root/usr/share/applications/$app_id.desktop" ||
  fail "desktop-file-validate refuses the desktop entry"
appstreamcli validate --no-net --strict "$root/usr/share/metainfo/$app_id.metainfo.xml" ||
  fail "appstreamcli refuses the metainfo file"

# No display, no build tree: --version and --help need neither.
run_installed() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u LD_LIBRARY_PATH \
    HOME="$scratch/home" XDG_RUNTIME_DIR= "$root/usr/bin/nookling" "$@"
}
mkdir -p "$scratch/home"
if output=$(run_installed --version 2>&1); then
  echo "installed --version: $output"
  [[ "$output" == "Nookling $version"* ]] || fail "--version says '$output'"
else
  fail "the installed nookling --version failed: $output"
fi
if output=$(run_installed --help 2>&1); then
  for word in --profile --version NOOKLING_PROFILE NOOKLING_BACKEND_URL; do
    [[ "$output" == *"$word"* ]] || fail "--help does not mention $word"
  done
else
  fail "the installed nookling --help failed: $output"
fi
# The binaries must not look for libraries in the build tree.
for binary in "$root/usr/bin/nookling" "$root$module_dir"/*.so; do
  if readelf -d "$binary" | grep -Eq 'R(UN)?PATH'; then
    fail "the installed $(basename "$binary") carries an RPATH: $(readelf -d "$binary" | grep -E 'R(UN)?PATH')"
  fi
done
# The installed modules load into the installed nookling (the package is
# stripped: what it exports must survive that).
"$(dirname "$0")/check-modules.sh" "$root/usr/bin/nookling" "$root$module_dir"/*.so ||
  fail "the installed modules do not resolve against the installed nookling"

[[ $failures -eq 0 ]] || exit 1
echo "package checked"
