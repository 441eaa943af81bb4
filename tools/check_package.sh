#!/usr/bin/env bash
# Package check: cpack -G DEB from a built tree (the default preset's, unless one is named),
# then what the .deb holds: exactly the two programs (stripped), their manual pages (gzipped),
# the copyright, the changelog (gzipped) and the hub's sample unit under /usr, the unit naming
# /usr/bin/vostrel_hub, programs that run once unpacked, and a maintainer; then lintian, where
# the machine has it, must report no error (it is skipped with a notice where it is missing).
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
./usr/share/doc/vostrel/changelog.gz
./usr/share/doc/vostrel/copyright
./usr/share/doc/vostrel/examples/vostrel_hub.service
./usr/share/man/man1/vostrel_hub.1.gz
./usr/share/man/man1/vostrel_term.1.gz"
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
  # A stripped program has no symbol table left.
  if objdump -h "$scratch/root/usr/bin/$program" | grep -qE ' \.(symtab|debug_info) '; then
    echo "package: /usr/bin/$program is not stripped" >&2
    exit 1
  fi
done
for page in vostrel_hub vostrel_term; do
  gzip -t "$scratch/root/usr/share/man/man1/$page.1.gz" ||
    { echo "package: $page.1.gz is no gzip file" >&2; exit 1; }
done
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$scratch/root/usr/share/doc/vostrel/copyright" &&
  grep -qx 'License: Apache-2.0' "$scratch/root/usr/share/doc/vostrel/copyright" ||
  { echo "package: the copyright is not the machine-readable Apache-2.0 one" >&2; exit 1; }
gzip -dc "$scratch/root/usr/share/doc/vostrel/changelog.gz" | head -1 | grep -q "^vostrel ($version) " ||
  { echo "package: the changelog's first entry is not version $version" >&2; exit 1; }
grep -qx 'ExecStart=/usr/bin/vostrel_hub .*' "$scratch/root/usr/share/doc/vostrel/examples/vostrel_hub.service" ||
  { echo "package: the unit does not start /usr/bin/vostrel_hub" >&2; exit 1; }
maintainer="$(dpkg-deb -f "$deb" Maintainer)"
[[ "$maintainer" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
  { echo "package: Maintainer '$maintainer' is not \"Name <address>\"" >&2; exit 1; }

if command -v lintian >/dev/null; then
  # Errors fail the check; warnings and the rest are shown.
  if ! lintian --fail-on error --tag-display-limit 0 "$deb" >"$scratch/lintian.log" 2>&1; then
    cat "$scratch/lintian.log"
    echo "package: lintian reports errors" >&2
    exit 1
  fi
  if [ -s "$scratch/lintian.log" ]; then
    sed 's/^/lintian: /' "$scratch/lintian.log"
  fi
  lintian_said="lintian: no error"
else
  lintian_said="lintian not installed: its check skipped"
  echo "package: lintian not found, so the .deb is not checked by it (Debian: apt-get install lintian)"
fi
echo "package: $(basename "$deb") ($(dpkg-deb -f "$deb" Depends)) holds the seven files; programs run; $lintian_said"
