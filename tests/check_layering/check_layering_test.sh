#!/usr/bin/env bash
# scripts/check-layering against a scratch copy of this tree (the files git tracks and the new
# ones it does not ignore, as they are in the working tree): the copy as it is passes; each case
# below adds one file to it, and the script must then fail and name that file and its line, or,
# for a case that expects a pass, still pass.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "check_layering_test: $*" >&2
  exit 1
}

(cd "$repo" && git ls-files -z -co --exclude-standard |
  tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -C "$scratch" -xf -
[ -x "$scratch/scripts/check-layering" ] || fail "the copy of the tree has no scripts/check-layering"

"$scratch/scripts/check-layering" >"$scratch/out" 2>&1 ||
  { cat "$scratch/out"; fail "the tree as it is does not pass"; }

# case_of FILE LINE EXPECTED CONTENT: adds FILE (relative to the tree) with CONTENT and runs the
# script. EXPECTED is "pass", or a text the failure's output must hold beside FILE:LINE.
cases=0
case_of() {
  local file=$1 line=$2 expected=$3 content=$4 status=0
  cases=$((cases + 1))
  mkdir -p "$(dirname "$scratch/$file")"
  printf '%s\n' "$content" >"$scratch/$file"
  "$scratch/scripts/check-layering" >"$scratch/out" 2>&1 || status=$?
  rm "$scratch/$file"
  if [ "$expected" = pass ]; then
    [ "$status" -eq 0 ] || { cat "$scratch/out"; fail "$file: failed, but should pass"; }
    return
  fi
  [ "$status" -ne 0 ] || { cat "$scratch/out"; fail "$file: passed, but should fail ($expected)"; }
  grep -qF "$expected" "$scratch/out" ||
    { cat "$scratch/out"; fail "$file: the failure does not say \"$expected\""; }
  grep -qF "  $file:$line:" "$scratch/out" ||
    { cat "$scratch/out"; fail "$file: the failure does not name the file and its line"; }
}

# The page: only ui/src/host/ reaches the shell's bridge.
case_of ui/src/pages/main/direct.ts 1 "reaches the host bridge's global" \
  "export const start = () => window.__OSTRAND_HOST__?.invoke('start_proxy', { config: {} });"
case_of ui/src/stores/channel.ts 1 "reaches the host bridge's global" \
  "export const transport = (window as any).qt?.webChannelTransport;"
case_of ui/src/pages/main/deep.ts 1 "past its index" \
  "import { getBridge } from '@/host/bridge'; export const bridge = getBridge();"
case_of ui/src/request/relative.ts 1 "past its index" \
  "import { invoke } from '../host/bridge'; export const speed = () => invoke('get_upload_speed');"
case_of ui/src/pages/main/ByName.vue 3 "calls a host command by name" \
  "<script setup lang=\"ts\">
declare const invoke: <T>(name: string) => Promise<T>;
void invoke<number>('get_download_speed');
</script>"
case_of ui/src/pages/main/typed.ts - pass \
  "// Typed functions only; window.__OSTRAND_HOST__ is ui/src/host/'s business.
import { getUploadSpeed } from '@/host';
export const speed = () => getUploadSpeed();"
# The C++ layers: each include below names a library that the including library's row of the
# table does not hold.
layer="a library includes a header of a library not in its row"
case_of base/src/wrong_layer.cpp 1 "$layer" '#include "quic/connection.h"'
case_of quic/src/packet/wrong_layer.cpp 1 "packet/ includes crypto/" \
  '#include "crypto/packet_protection.h"'
case_of tunnel-core/sdk2/wrong_layer.cpp 1 "$layer" '#include "connection/connection_core.h"'
# The command layer (src/) below the shell, the shell below the program, the system proxy library
# below the desktop's ground floor.
case_of src/commands/wrong_layer.cpp 2 "$layer" \
  '#include "commands/state.h"
#include "shell/shell.h"'
case_of src/crypto/wrong_layer.cpp 1 "$layer" '#include "program/run.h"'
case_of shell/wrong_layer.cpp 1 "$layer" '#include "commands/dispatcher.h"'
case_of shell/plugins/wrong_layer.cpp 1 "$layer" '#include "program/hooks.h"'
case_of sysproxy/src/wrong_layer.cpp 1 "$layer" '#include "desktop/log.h"'
case_of sysproxy/include/sysproxy/wrong_layer.h 1 "$layer" '#include "commands/system_proxy_manager.h"'
# A library's tests may use the test fixtures; the library itself may not.
case_of src/cloudflare_ip/fixture_test.cpp - pass '#include "testing/test_ca.h"'
case_of src/cloudflare_ip/fixture.cpp 1 "$layer" '#include "testing/test_ca.h"'
# The program on top may use everything of the desktop half.
case_of program/everything.cpp - pass \
  '#include "app_hooks/exit.h"
#include "commands/state.h"
#include "shell/tray.h"
#include "sysproxy/sysproxy.h"'
# A header of another folder by its bare name; within the folder a bare name is the folder's own.
bare="included by its bare file name"
case_of tests/integration/desktop_connect/bare.cpp 1 "$bare" '#include "state.h"'
case_of src/cloudflare_ip/bare.cpp 1 "$bare" '#include "dispatcher.h"'
case_of program/bare.cpp 1 "$bare" '#include "tray.h"'
case_of src/commands/own.cpp - pass '#include "token_preview.h"'
# One include convention: an exported header as <name>/... from its library's include folder, a
# private one by a path relative to the including file; no header found only through the
# repository root, tunnel-core/ or tools/.
old="an include root of the old kind"
case_of tests/integration/tunnel/old_node.cpp 1 "$old" '#include "tools/testnode/quic_udp.h"'
case_of bench/old_fixture.cpp 2 "$old" \
  '#include "testnode/quic_node.h"
#include "testing/include/testing/wait_for.h"'
case_of tunnel-core/sdk2/old_core.cpp 1 "$old" '#include "sdk2/proxy/socks5_dialer.h"'
case_of tunnel-core/sdk2/tunnel/own_private.cpp - pass \
  '#include "sdk2/tunnel/tunnel.h"
#include "../proxy/socks5_dialer.h"
#include "relay.h"'
case_of tunnel-core/routerule/reach.cpp 1 "keeps beside its sources" '#include "../sdk2/proxy/socks5_dialer.h"'

echo "check_layering_test: the tree passes; $cases cases as expected"
