#!/usr/bin/env bash
# scripts/install-deps on a machine whose Node.js is too old for the web interface (Debian 12's
# own reports v18.20.0; here a stand-in for it comes first on PATH): the run ends with the
# project's Node.js installed in a scratch OSTRAND_NODE_DIR, and that one is what the build, the
# Makefile and npm then use although the old one still comes first on PATH. The machine's own
# Node.js and its project folder are left as they are. Needs root, as install-deps does.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "install_deps_node_test: skipped, install-deps runs as root"
  exit 77
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/old"
cat >"$scratch/old/node" <<'STUB'
#!/bin/sh
# Debian 12's Node.js as far as a version check sees it; it runs nothing.
if [ "$1" = --version ]; then echo v18.20.0; exit 0; fi
echo "node v18.20.0: too old for this script" >&2
exit 1
STUB
chmod +x "$scratch/old/node"
export PATH="$scratch/old:$PATH"
export OSTRAND_NODE_DIR="$scratch/node"

fail() {
  echo "install_deps_node_test: $*" >&2
  exit 1
}

[ "$(node --version)" = v18.20.0 ] || fail "the old node is not first on PATH"
"$repo/scripts/install-deps" >"$scratch/run.log" 2>&1 || { cat "$scratch/run.log"; fail "install-deps failed"; }
tail -n 1 "$scratch/run.log" | grep -q "uses Node.js v22\..* in $OSTRAND_NODE_DIR" ||
  { cat "$scratch/run.log"; fail "install-deps did not end with the project's Node.js in use"; }

version=$("$OSTRAND_NODE_DIR/bin/node" --version)
[[ $version =~ ^v22\. ]] || fail "the project's node reports $version"

# The build's lookup, the Makefile's PATH and npm all take the project's node.
found=$(cmake -P "$repo/ui/cmake/find_node.cmake" 2>&1)
grep -qx "node=$OSTRAND_NODE_DIR/bin/node" <<<"$found" || fail "the build finds another node: $found"
grep -qx "npm=$OSTRAND_NODE_DIR/bin/npm" <<<"$found" || fail "the build finds another npm: $found"
from_make=$(make --no-print-directory -C "$repo" --eval='node-in-use: ; @node --version' node-in-use)
[ "$from_make" = "$version" ] || fail "make runs node $from_make"
npm_node=$(make --no-print-directory -C "$repo" --eval='npm-node: ; @npm exec --offline -c "node --version"' npm-node)
[ "$npm_node" = "$version" ] || fail "npm runs node $npm_node"

# A second run keeps what is there.
"$repo/scripts/install-deps" >"$scratch/again.log" 2>&1 || { cat "$scratch/again.log"; fail "the second run failed"; }
grep -q "uses Node.js $version in $OSTRAND_NODE_DIR" "$scratch/again.log" || fail "the second run did not keep it"
grep -q "installing" "$scratch/again.log" && fail "the second run installed again"
echo "install_deps_node_test: passed ($version in use before the old node on PATH)"
