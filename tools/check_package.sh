#!/usr/bin/env bash
# Package check: cpack -G DEB from a built tree (the default preset's, unless one is named),
# then what the .deb holds: exactly the two programs, their manual pages and the hub's sample
# unit under /usr, the unit naming /usr/bin/vostrel_hub, and programs that run once unpacked.
#
#   tools/check_package.sh [build dir (default build/default)]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "tools/check_package.sh: $tool is required" >&2; exit 2; }
done

scratch="$(mktemp -d "${TMPDIR:-/tmp}/vostrel-deb.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
rm -f "$build"/vostrel_*.deb
if ! (cd "$build" && cpack -G DEB) >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "package: cpack -G DEB failed" >&2
  exit 1
fi
debs=("$build"/vostrel_*.deb)
[ -f "${debs[0]}" ] || { echo "package: cpack made no .deb" >&2; exit 1; }
deb="${debs[0]}"

expected="./usr/bin/vostrel_hub
./usr/bin/vostrel_term
./usr/share/doc/vostrel/examples/vostrel_hub.service
./usr/share/man/man1/vostrel_hub.1
./usr/share/man/man1/vostrel_term.1"
files="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)"
if [ "$files" != "$expected" ]; then
  printf 'package: %s holds\n%s\ninstead of\n%s\n' "$deb" "$files" "$expected" >&2
  exit 1
fi

mkdir "$scratch/root"
dpkg-deb -x "$deb" "$scratch/root"
version="$(dpkg-deb -f "$deb" Version)"
for program in vostrel_hub vostrel_term; do
  line="$("$scratch/root/usr/bin/$program" --version)"
  [ "$line" = "$program $version" ] || { echo "package: $program --version says '$line'" >&2; exit 1; }
done
grep -qx 'ExecStart=/usr/bin/vostrel_hub .*' "$scratch/root/usr/share/doc/vostrel/examples/vostrel_hub.service" ||
  { echo "package: the unit does not start /usr/bin/vostrel_hub" >&2; exit 1; }
echo "package: $(basename "$deb") ($(dpkg-deb -f "$deb" Depends)) holds the five files; programs run"
